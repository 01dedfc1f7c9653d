#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/renamer.h"
#include "ui/tab_base.h"

class QKeyEvent;
class QLabel;
class QProgressDialog;
class QPushButton;
class QTimer;

namespace ui {

class FolderPulseButton;
class TabUI;

// The rename keys by physical key. A platform reports the key's place on the
// keyboard in its own codes: X11 and Wayland keycodes (evdev + 8) in
// nativeScanCode, Windows set-1 scan codes in nativeScanCode, macOS virtual key
// codes (kVK_ANSI_*) in nativeVirtualKey. Where the platform gives a code the
// place decides, whatever the layout; where it gives none (offscreen, a
// synthetic event) the Qt key and then the typed letter (Latin or the Russian
// letter on the same key) decide.
namespace rename_keys {

enum class Action { None, Cover, Spread, General, Duplicate, Undo };

// Native codes of the Z, X, Q and O keys on one platform.
struct PhysicalKeys {
    quint32 z = 0;
    quint32 x = 0;
    quint32 q = 0;
    quint32 o = 0;
    bool virtual_key = false; // read nativeVirtualKey instead of nativeScanCode
};

// The codes for a Qt platform name ("xcb", "wayland...", "cocoa", "windows");
// nothing for platforms without native key codes.
std::optional<PhysicalKeys> physical_keys_for(const QString& platform);

// What a key press asks for. `native_scan` and `native_virtual` are the event's
// native codes (0 when absent), `text` its typed text.
Action action_for(int key, quint32 native_scan, quint32 native_virtual, const QString& text, const QString& platform);

} // namespace rename_keys

// What the tab calls outside itself that tests replace: the price-list loads
// made at intake and on entering rename mode. Interface thread only.
struct RenameTabServices {
    // The photobook price list (force: ask the server even when one is held);
    // empty until the photobook price module exists.
    std::function<void(bool force)> load_prices;
    // The photo and canvas price lists (no request while non-empty ones are held).
    std::function<void()> load_photo_prices;
};
RenameTabServices& rename_tab_services();
RenameTabServices default_rename_tab_services();

// The photobook tab: intake of one folder's photos into the working folder
// _work/books, preparing them, renaming the copies by single keys into covers,
// spreads, shared spreads and the end vignette of numbered books, cover
// duplication, book cloning, undo and finishing. One per main window, which
// owns it; interface thread only. The order side (options, live price,
// hand-over to the order) fills the virtual hooks near the end of the class.
class RenameTab : public BaseTab {
    Q_OBJECT

public:
    explicit RenameTab(QWidget* parent = nullptr);
    ~RenameTab() override;

    // ---- state of the print run
    std::optional<std::filesystem::path> source_folder;
    std::optional<std::filesystem::path> target_folder;
    core::renamer::RenameState state;
    bool finished = false;
    bool prepared = false;
    QString mode = QStringLiteral("idle");
    QString _sort_mode = QStringLiteral("book");
    std::vector<std::filesystem::path> _selected_files;
    bool _add_mode = false;
    QPointer<RenameTab> _add_source_tab;
    std::optional<QString> _batch_id;
    QString _last_order_error;
    int next_row = 0;
    std::unique_ptr<TabUI> ui;

    // ---- widgets made by the hooks
    FolderPulseButton* idle_icon = nullptr;
    QPushButton* btn_sort = nullptr;
    QPushButton* btn_rename = nullptr;
    QPushButton* btn_finish = nullptr;
    QPushButton* btn_send = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_repeat = nullptr;
    QPushButton* btn_back = nullptr;
    QLabel* stats_label = nullptr; // print-run statistics; the order side fills it
    QLabel* calc_label = nullptr;  // live price; none until the order side builds it

    static QString _plural(std::int64_t n, const QString& one, const QString& few, const QString& many);

    void _reset_to_idle();

    // ---- intake
    void _on_open_folder();
    void _setup_view_mode();
    void _setup_prepared_view_mode();

    // ---- name check
    static bool _has_prepared_files(const std::optional<std::filesystem::path>& folder);
    std::pair<bool, QStringList> _scan_filenames(const std::vector<std::filesystem::path>& files) const;

    // ---- preparing
    bool _prepare_folder(bool auto_ = false, bool silent = false);

    // ---- rename mode; false when the switch was cancelled and the tab left as it was
    bool _setup_rename_mode(const std::filesystem::path& source);
    void keyPressEvent(QKeyEvent* event) override;
    // The platform whose key codes are read; empty: the running one.
    static inline QString key_platform_override;

    // ---- rename actions, duplication, undo, cloning
    void _on_cover();
    void _on_spread();
    void _on_general();
    void _do_rename(const std::function<std::filesystem::path(core::renamer::RenameState&, const std::filesystem::path&,
                                                              const std::filesystem::path&)>& func);
    // The shared part of every rename step on the current tile: the checks,
    // the engine call with its boxes, the tile patch, the session save and the
    // move on. False when nothing was renamed.
    bool
    _rename_current(const std::function<std::filesystem::path(core::renamer::RenameState&, const std::filesystem::path&,
                                                              const std::filesystem::path&)>& func,
                    bool log_step);
    void _on_duplicate_cover();
    void _on_undo();
    void _on_clone_book(int book_num);
    bool _undo_last_clone();

    // ---- finishing
    void _finish();
    void _cleanup_target_folder();

    // ---- tile list and selection
    void _rebuild_view() override;
    void _on_sort_clicked();
    void _load_files_from_folder(const std::filesystem::path& folder,
                                 const std::optional<std::vector<std::filesystem::path>>& files = std::nullopt);
    int _current_row() const;
    void _select_row(int row);
    void _move(int delta);

    // ---- session
    QString _ensure_batch_id();
    void _save();
    // A rename key's save: written once control is back in the event loop,
    // so the next tile shows first; quick presses share one write. Any direct
    // _save writes the latest state and takes the place of a pending one.
    void _save_soon();
    bool save_pending() const { return _save_pending; }

    // ---- back and restart
    void _on_back();
    void _restart();

    // ---- starting the rename
    void _on_rename_clicked();

    // ---- the order side's hooks (empty until the order side exists)
    virtual void reset_if_saved() {}
    virtual void _cleanup_rename_after_send() {}
    virtual void _fill_options_combos() {}
    virtual void _update_live_calc() {}
    virtual void _restore_options_from_manifest() {}
    virtual void _show_stats_from_current() {}
    virtual void _send_to_print() { Q_EMIT send_to_print_requested(); }
    virtual void _on_add_to_order() { Q_EMIT add_to_order_requested(); }

Q_SIGNALS:
    // The send and add buttons were pressed; the order side takes them.
    void send_to_print_requested();
    void add_to_order_requested();

protected:
    void _build_idle_content(QVBoxLayout* idle_layout) override;
    void _build_options_zone() override;
    void _build_floating_buttons() override;
    QString _build_hint_text() override;
    QList<TileItem> _build_items() override;
    void _on_clone_signal(int book_num) override;

private:
    // Runs a slot's body; whatever escapes reaches the user in an "Ошибка" box.
    template <class F> void _guarded(const char* tag, F&& body);
    void _drop_loader();
    std::vector<std::filesystem::path> _valid_photos_in(const std::filesystem::path& folder) const;
    bool _copy_into_target(const std::vector<std::filesystem::path>& files, QProgressDialog* dialog, int offset);
    std::vector<std::filesystem::path> _leftovers() const;
    void _after_finish();
    // Drops a pending save, then deletes the session file.
    void _clear_session();
    std::string _session_id_for_save();

    // The photographer's own picks of the last intake (never the copies):
    // what a working folder that has lost its photos is filled from again.
    std::vector<std::filesystem::path> _chosen_files;

    bool _save_pending = false;
    QTimer* _save_timer = nullptr;
    // The session id of the file this tab wrote last, with that file's size
    // and time, so that an unchanged file is not read again on every save.
    struct WrittenSession {
        std::string id;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
    };
    std::optional<WrittenSession> _written_session;
};

} // namespace ui
