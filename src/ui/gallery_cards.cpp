/*
 * Keeps the cards of the galleries list in a linked list, finds them by a linear search in which
 * the first match wins, and turns an offer into the JSON object of its settings.
 */
#include "ui/gallery_cards.h"

#include <algorithm>

#include "core/text_convert.h"

namespace ui {

GalleryCard& GalleryCards::add(GalleryCard card)
{
    // A card that brings an id keeps it and leaves the counter alone; the first one without gets
    // "card-1".
    if (card.id.isEmpty())
        card.id = QStringLiteral("card-%1").arg(++_next_id);
    _cards.push_back(std::move(card));
    return _cards.back();
}

GalleryCard* GalleryCards::find(const QString& id)
{
    const auto it = std::find_if(_cards.begin(), _cards.end(), [&](const GalleryCard& c) { return c.id == id; });
    // The || binds tighter than the ?:, so an empty id gives null even if the search matched.
    return it == _cards.end() || id.isEmpty() ? nullptr : &*it;
}

const GalleryCard* GalleryCards::find(const QString& id) const
{
    return const_cast<GalleryCards*>(this)->find(id);
}

GalleryCard* GalleryCards::with_token(const QString& token)
{
    if (token.isEmpty())
        return nullptr;
    const auto it = std::find_if(_cards.begin(), _cards.end(), [&](const GalleryCard& c) { return c.token == token; });
    return it == _cards.end() ? nullptr : &*it;
}

GalleryCard* GalleryCards::named(const QString& name)
{
    // Unlike the lookups by id and by token, this one compares an empty name like any other.
    const auto it = std::find_if(_cards.begin(), _cards.end(), [&](const GalleryCard& c) { return c.name == name; });
    return it == _cards.end() ? nullptr : &*it;
}

void GalleryCards::remove(const QString& id)
{
    _cards.remove_if([&](const GalleryCard& c) { return c.id == id; });
}

core::Json GalleryOffer::settings() const
{
    core::Json settings = core::Json::object();
    settings["name"] = core::to_utf8(name);
    settings["source_folder"] = core::to_utf8(source_folder);
    settings["days"] = days;
    settings["client_info"] = core::to_utf8(client_info);
    settings["products"] = products;
    return settings;
}

} // namespace ui
