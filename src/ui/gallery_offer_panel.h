#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/json_io.h"
#include "ui/gallery_cards.h"
#include "ui/gallery_media_workers.h"
#include "ui/step_dialog.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace ui {

// Headers of the collapsible blocks (product groups, client information,
// orders, extension requests).
inline constexpr const char* COLLAPSE_HEADER_QSS =
    "QToolButton { color: #999999; font-weight: 600; font-size: 10pt; padding: 8px 10px; border-radius: 6px; "
    "text-align: left; }"
    "QToolButton:hover { color: #f0f0f0; background: #3a3a3a; }";

// Price and minimum-spread fields of the product zone.
inline constexpr const char* PRICE_SPIN_QSS =
    "QDoubleSpinBox, QSpinBox { background: rgba(150, 150, 150, 0.7); color: rgb(255, 255, 255); "
    "border: 1px solid #444444; border-radius: 4px; padding: 3px 6px; }"
    "QDoubleSpinBox:disabled, QSpinBox:disabled { background: rgba(255, 255, 255, 0.1); color: rgb(150, 150, 150); }";

inline constexpr const char* BOOK_PRICE_LABEL_QSS = "QLabel { color: #bbbbbb; font-size: 9pt; }";
inline constexpr const char* BOOK_SUMMARY_QSS = "QLabel { color: #8f8f8f; font-size: 8pt; }";

// Default minimum of paid spreads of a photobook format.
inline constexpr int DEFAULT_BOOK_MIN_SPREADS = 5;

extern const char* const CLIENT_INFO_PLACEHOLDER;

// One ordinary (non-photobook) product row of the product zone.
struct ProductField {
    QString group;                   // the product group's title
    QString size;                    // the row's label
    QCheckBox* check = nullptr;      // offered
    QDoubleSpinBox* price = nullptr; // price, roubles
};

// The photobook price editor's values of one format.
struct BookFormatValues {
    double cover = 0;
    double spread = 0;
    int min = DEFAULT_BOOK_MIN_SPREADS;
    bool enabled = false;
};

// A format's record with nothing set: cover 0, spread 0, minimum
// DEFAULT_BOOK_MIN_SPREADS, off sale.
BookFormatValues _book_default_values();
// The book price cover + spread x min in whole roubles (half to even), the
// thousands separated by a space, no currency sign: "3 500".
QString _book_price_text(const BookFormatValues& values);

// What the offer side reads and changes of the shell's cards: the shell
// hands these over when it makes the panel. Called on the interface thread.
struct GalleryOfferHost {
    // The listed cards; the card of the list's current item (null without one).
    std::function<GalleryCards&()> cards;
    std::function<GalleryCard*()> current_card;
    // The card's stored record (nothing for a card not stored).
    std::function<std::optional<core::Json>(const GalleryCard& card)> record_of;
    // Merges `changes` into the stored record of the offer's gallery; a
    // failed write is a console line under `tag`.
    std::function<void(const char* tag, const GalleryOffer& offer, const core::Json& changes)> update_record;
    // Time-outs of the gallery calls the media actions start.
    std::function<core::gallery_client::Timeouts()> call_timeouts;
    // Told the name of each hook of the offer side, before it runs; for tests.
    std::function<void(const char* hook)> trace;
};

// The galleries tab's offer side: the product zone with the photobook price
// editor, the client information block, the watermark block (placed by the
// information zone) and the media actions (covers, vignette, watermark),
// driven by one flow whose kinds differ only in a table of texts and keys.
// Owns its widgets, its workers and their step dialogs; reaches the shell's
// cards only through its GalleryOfferHost and tells its ends by its own
// signals, which the shell relays or connects. A child of the tab (`parent`,
// the boxes' parent too); interface thread only.
class GalleryOfferPanel final : public QObject {
    Q_OBJECT

public:
    // The gallery media actions.
    enum class MediaKind { covers, vignette, watermark };
    Q_ENUM(MediaKind)
    // "covers", "vignette", "watermark": the console tag of a media action and
    // the kind media_finished names.
    static QString media_kind_text(MediaKind kind);

    GalleryOfferPanel(QWidget* parent, GalleryOfferHost host);
    ~GalleryOfferPanel() override;

    QWidget* _build_products_zone();
    QWidget* _build_client_info_zone();
    QWidget* _build_watermark_block();

    const std::vector<ProductField>& product_fields() const { return _product_fields; }
    const std::map<QString, BookFormatValues>& book_values() const { return _book_values; }
    QString get_client_info() const;
    core::Json get_selected_products() const;
    core::Json _enabled_book_products() const;
    // The offer stored for the card, or the one in `offer` ("client_info",
    // "products") when given, shown in the panel.
    void _restore_gallery_settings(const GalleryCard* card, const core::Json* offer = nullptr);
    // The card with the panel's offer, its token, the stored days
    // (DEFAULT_GALLERY_DAYS without them) and its folder.
    GalleryOffer take_offer(const GalleryCard& card) const;

    void _update_watermark_btn_state();
    void _on_upload_covers_clicked();
    // The box text after a stopped covers upload: what the storage took of `total`.
    QString _covers_stopped_text(const QStringList& stored, int total) const;
    // The box text after a stopped vignette upload: the key the storage took ("" none).
    QString _vignette_stopped_text(const QString& stored) const;
    // A media action's step dialog is open.
    bool media_running() const;
    // The step dialog of a media action (open while it runs) and its latest worker.
    const StepDialog& media_progress(MediaKind kind) const;
    MediaWorker* media_worker(MediaKind kind) const;
    // Stops every media worker and waits for it.
    void stop_workers();
    // Asks the running media actions to stop (as their "Отмена" does); each
    // ends with its box and media_finished.
    void request_stop();

    // ---- widgets
    QWidget* products_content = nullptr;
    QVBoxLayout* products_layout = nullptr;
    QPushButton* _covers_btn = nullptr;
    QPushButton* _vignette_btn = nullptr;
    // photobook price editor
    QComboBox* _book_combo = nullptr;
    QCheckBox* _book_enabled = nullptr;
    QDoubleSpinBox* _book_cover = nullptr;
    QDoubleSpinBox* _book_spread = nullptr;
    QSpinBox* _book_min = nullptr;
    QLabel* _book_current_label = nullptr;
    QLabel* _book_summary = nullptr;
    // client information
    QToolButton* client_info_toggle = nullptr;
    QTextEdit* client_info_edit = nullptr;
    // watermark block
    QLineEdit* watermark_edit = nullptr;
    QPushButton* watermark_btn = nullptr;

Q_SIGNALS:
    // A covers, vignette or watermark action has ended ("covers",
    // "vignette", "watermark"; ok when the media and the settings were both
    // saved).
    void media_finished(const QString& kind, const QString& name, bool ok);
    // A media action's settings were saved on the server: the gallery is in
    // step with it (the sync indicator says so).
    void settings_synced();

private:
    // What an upload or a run left, as one media action stores and sends it.
    struct MediaUpload {
        core::Json media = core::Json::object(); // the gallery record's new members
        core::Json sent = core::Json::object();  // what the settings sent add
        std::string put_detail;                  // the end of the console line of the PUT
        QString done_text;                       // the box text on success
        bool done_warns = false;                 // the success box is a warning (something was left out)
        QString refusal;                         // not empty: the answer is of no use; the warning's text
        std::string refusal_line;                // the console line then
    };

    void _update_covers_btn_state();
    void _update_vignette_btn_state(const GalleryCard* card = nullptr);
    void _on_upload_vignette_clicked();
    void _on_apply_watermark_clicked();
    void _build_products();
    void _add_product_group(const QString& title, const QStringList& labels);
    QDoubleSpinBox* _make_money_spin(const QString& tooltip);
    void _build_book_prices(QVBoxLayout* body_layout, const QString& title, const QStringList& labels);
    BookFormatValues& _book_values_of(const QString& label);
    QString _book_current_format() const;
    void _on_book_format_changed();
    void _on_book_value_changed();
    void _on_book_enabled_changed(bool checked);
    void _sync_book_price_widgets();
    void _refresh_book_price_labels();
    void _on_client_info_toggled();

    void _on_covers_ready(const QString& name, const QStringList& covers_keys);
    void _on_vignette_ready(const QString& name, const QString& key, const QString& source_path);
    void _on_watermark_ready(const QString& name, int processed, int total, const QStringList& unmarked);
    void _on_watermark_failed(const QString& name, const QString& error);

    StepDialog& _media_dialog(MediaKind kind);
    QPushButton* _media_button(MediaKind kind) const;
    // The card of the list's current item with its token for a media action;
    // without a gallery or a token a box says why and nothing is returned.
    GalleryCard* _media_card(MediaKind kind);
    // Opens the action's dialog, disables its button, keeps the offer of the
    // click for the action's end and follows the worker's failure and
    // progress; the caller connects its result and starts it.
    void _start_media(MediaKind kind, MediaWorker* worker, int maximum, const GalleryOffer& offer);
    // The bar follows the worker's photos done of total (no total: busy bar).
    void _on_media_progress(MediaKind kind, int done, int total);
    // The upload of `kind` has succeeded: the settings are sent and, once they
    // were saved, the media stored and the success shown.
    void _media_uploaded(MediaKind kind, const MediaUpload& upload);
    void _media_done(MediaKind kind, const QString& name, const MediaUpload& upload);
    void _refresh_media_buttons(MediaKind kind, const GalleryCard* card);
    // The end of a media action that failed: the dialog closed, the buttons
    // refreshed, the box shown. With `stored_media` the upload succeeded and
    // the settings PUT failed: the media keys are stored and "Ошибка
    // сохранения" is shown.
    void _media_failed(MediaKind kind, const core::Json* stored_media, const QString& error);
    void _delete_finished_media_workers();
    // The end of a media action stopped by "Отмена": what was done is
    // recorded and the box names what was left.
    void _media_stopped(MediaKind kind);
    void _show_stopping(MediaKind kind);
    // Merges `changes` into the stored record of the action's gallery.
    void _store_media(MediaKind kind, const core::Json& changes);

    QWidget* _parent = nullptr;
    GalleryOfferHost _host;
    std::vector<ProductField> _product_fields;
    std::map<QString, BookFormatValues> _book_values;
    QString _book_title;     // the photobook group's title
    QStringList _book_order; // its formats, in catalogue order

    // The offer of each kind's running action, taken at its click.
    std::map<MediaKind, GalleryOffer> _media_offers;
    StepDialog _covers_progress;
    QPointer<CoversWorker> _covers_worker;
    QString _covers_folder;
    // The gallery's cover keys when the running upload was clicked.
    QStringList _covers_listed;
    StepDialog _vignette_progress;
    QPointer<VignetteWorker> _vignette_worker;
    // The gallery's vignette key when the running upload was clicked.
    QString _vignette_listed;
    StepDialog _watermark_progress;
    QPointer<WatermarkWorker> _watermark_worker;
    // The watermark text typed for each card (by card id) in this run; a card
    // without one shows its record's "watermark".
    std::map<QString, QString> _watermark_texts;
    // Every media worker started and not yet deleted.
    std::vector<QPointer<MediaWorker>> _media_workers;
};

} // namespace ui
