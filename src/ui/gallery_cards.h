#pragma once

#include <algorithm>
#include <list>
#include <optional>

#include <QString>

#include "core/gallery_client.h"
#include "core/json_io.h"

namespace ui {

// The role of a gallery list item that holds its card's id (Qt::UserRole
// holds the gallery's name).
inline constexpr int GALLERY_CARD_ROLE = Qt::UserRole + 1;

// One card of the galleries list: everything the tab keeps about one gallery
// besides its stored record. A card is its own gallery: two cards of one name
// share nothing. Interface thread only.
struct GalleryCard {
    QString id;    // the card's key in this run (the list item's GALLERY_CARD_ROLE)
    QString name;  // the gallery's name as listed
    QString token; // server token; empty before the first publication and once the gallery is dead
    // The token of the card's stored record (galleries.json): it finds the
    // record, never the name. Empty while the card is not stored.
    QString record_token;
    // The stored record is found by its name instead: an older record whose
    // token is not usable, or a gallery the list does not show.
    bool by_name = false;
    // The name the local thumbnail cache folder is made from: the gallery's
    // name, or for a card whose name another gallery already has, that name
    // with a stamp of its own (stored as "thumbs_name").
    QString thumbs_name;
    QString folder; // the photo folder
    int days = 0;   // the term of a card made in this run and not yet stored
    // The create answer of a publication that stopped after the gallery was
    // created: the next click finishes that gallery instead of creating another.
    std::optional<core::Json> unfinished;
    bool unpublished = false; // made in this run and not yet stored: a reload keeps it listed
    core::Json orders;        // {"orders": [...]} as the last poll left it; null before one
};

// The cards of the list in the order they were listed, found by id, by
// token or by name. References stay valid until their card is removed.
class GalleryCards final {
public:
    // Adds the card under a new id (the one it carries when not empty).
    GalleryCard& add(GalleryCard card);
    GalleryCard* find(const QString& id);
    const GalleryCard* find(const QString& id) const;
    // The card that holds `token` (none for an empty token).
    GalleryCard* with_token(const QString& token);
    // The first card listed under `name`.
    GalleryCard* named(const QString& name);
    void remove(const QString& id);
    void clear() { _cards.clear(); }
    // New ids follow those `other` gave (a reload never reuses an id).
    void continue_after(const GalleryCards& other) { _next_id = std::max(_next_id, other._next_id); }
    bool empty() const { return _cards.empty(); }

    std::list<GalleryCard>::iterator begin() { return _cards.begin(); }
    std::list<GalleryCard>::iterator end() { return _cards.end(); }
    std::list<GalleryCard>::const_iterator begin() const { return _cards.begin(); }
    std::list<GalleryCard>::const_iterator end() const { return _cards.end(); }

private:
    std::list<GalleryCard> _cards;
    int _next_id = 0;
};

// A gallery and its offer as the tab held them at the click that started a
// publication, a re-share or a media action. The work and its end use this
// value throughout, never the panel as it is by then: the user may have
// selected another gallery meanwhile.
struct GalleryOffer {
    QString card_id;
    QString name;
    QString token;        // empty before the first publication
    QString record_token; // the stored record's token; empty before the record
    bool by_name = false; // the stored record is found by name
    QString thumbs_name;  // the local thumbnail cache's name
    core::gallery_client::Identity identity;
    QString source_folder;
    int days = 0;
    QString client_info;
    core::Json products = core::Json::array();
    // The settings sent: name, source_folder, days, client_info and
    // products, in this order.
    core::Json settings() const;
};

} // namespace ui
