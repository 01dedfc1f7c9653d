/*
 * Plants a symbolic link in a temporary home, runs one removing, moving or copying function over
 * the tree, and checks that the file behind the link still exists with the same text. The cases
 * live in one table, places(), whose entries pair a setup step with the walk to run. The data
 * function turns the table's keys into test rows, and the test function builds the table again and
 * picks its entry by that key. init() gives each row a new home with a saved client, which the
 * setup steps need, and cleanup() drops it. The setup step must run before the walk, because it
 * returns the path that is checked afterwards.
 */
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/book_folder.h"
#include "core/cleanup.h"
#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "core/gallery_client.h"
#include "core/json_io.h"
#include "core/order_folder.h"
#include "core/renamer.h"
#include "core/stdout_capture.h"
#include "temp_home.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace files = core::files;
namespace cleanup = core::cleanup;
namespace store = core::galleries_store;
namespace gc = core::gallery_client;
namespace bf = core::book_folder;
namespace rn = core::renamer;
using core::Json;
using test_files::put;
using Clock = std::chrono::system_clock;

namespace {

// Sets a folder's modification time (the folder itself, never a link's target).
void set_mtime(const fs::path& path, Clock::time_point when)
{
    // The time is split into whole seconds and the remaining nanoseconds: 1500000000 ns becomes 1
    // s and 500000000 ns. Slot 0 is the access time and slot 1 the modification time, and both get
    // the same value.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    // utimensat is used because it can act on a link itself, which
    // std::filesystem::last_write_time cannot. A failed check returns from this helper only: the
    // failure is recorded, but the caller's setup goes on.
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// Sets TMPDIR while it lives.
class TempDirVariable {
public:
    // Both values are read before the body overwrites the variable.
    explicit TempDirVariable(const fs::path& dir) : _had(qEnvironmentVariableIsSet("TMPDIR")), _old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QByteArray::fromStdString(dir.string()));
    }
    ~TempDirVariable()
    {
        if (_had)
            qputenv("TMPDIR", _old);
        else
            qunsetenv("TMPDIR");
    }

private:
    // Kept apart from the text because qgetenv gives an empty value both for an unset variable and
    // for one set to nothing; the destructor needs the difference to unset or restore it.
    bool _had;
    QByteArray _old;
};

} // namespace

// Every walk that removes or moves files, each with a link put at one of
// the places it walks, pointing at a folder outside that holds a file: after
// the walk the file is still there, whole, where it was.
class TestWalkLinks final : public QObject {
    Q_OBJECT

private:
    // Null except between init() and cleanup(), so the path helpers built on it may be called only
    // while a row runs.
    std::unique_ptr<TempHome> _home;
    // Fixed once for the test object, so both builds of the table work from the same moment.
    const Clock::time_point _now = Clock::now();

    // Lies beside gallery(), `install` and `tmp` under the home, not inside them, so a walk over
    // one of those gets here only through a link.
    fs::path outside() const { return _home->path() / "outside"; }
    static fs::path data() { return TempHome::data_dir(); }
    // The folder name is the client_id that init() saves; the two have to change together.
    static fs::path account() { return data() / "galleries" / "C-1"; }
    fs::path gallery() const { return _home->path() / "Фотосессия"; }
    fs::path app_dir() const { return _home->path() / "install" / "bin"; }
    static fs::path work() { return data() / "_work"; }
    static fs::path books() { return work() / "books"; }

    // The link at `at` to `outside()`, its parent made first.
    void link_outside(const fs::path& at) const
    {
        // The link call does not need its target, so a case may link first and fill outside()
        // afterwards. It throws if `at` already exists, so a case must not create a real folder
        // there beforehand.
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(outside(), at);
    }
    // The link at `at` to a photo outside; returns the photo.
    fs::path link_photo_outside(const fs::path& at) const
    {
        // The text carries the file name, such as "photo IMG_1.jpg", so the final comparison also
        // shows a different text written over the photo through the link.
        const fs::path photo = put(outside() / at.filename(), "photo " + at.filename().string());
        fs::create_directories(at.parent_path());
        fs::create_symlink(photo, at);
        return photo;
    }
    // Runs a walk that may refuse: a refusal is an answer, what counts is
    // what stays outside.
    static void refused_or_done(const std::function<void()>& walk)
    {
        // Only exceptions derived from std::exception count as a refusal; anything else still
        // escapes.
        try {
            walk();
        } catch (const std::exception&) {
        }
    }

    // The functions hold the test object's `this`, and they read the home only when called. A
    // Place must therefore be used while the row's home exists.
    struct Place {
        // Puts the link and what the walk looks for; returns the outside
        // file that must stay.
        std::function<fs::path()> arrange;
        std::function<void()> walk;
    };

    // QtTest calls the data function before init(), so this also runs with no home. Only functions
    // may be built here: any path taken from `_home` belongs inside a lambda. The keys serve as
    // row names, and a repeated key would silently replace the earlier case.
    std::map<QString, Place> places()
    {
        // 9600 hours before `_now`, for walks that are handed a current time and may look at a
        // file's age.
        const Clock::time_point old = _now - std::chrono::hours(24 * 400);
        std::map<QString, Place> all;
        all["start-up: the thumbnail root a link"] = {
            [=, this] {
                const fs::path kept = put(outside() / "oldthumbs" / "t.jpg");
                // Has to follow put(): adding an entry to a folder updates the folder's
                // modification time and would make it new again.
                set_mtime(outside() / "oldthumbs", old);
                link_outside(data() / "thumbs");
                return kept;
            },
            [=] { cleanup::detail::cleanup_old_gallery_thumbs_in(data(), 10, Clock::now()); }};
        all["start-up: the old install folder a link"] = {
            [this] {
                link_outside(app_dir() / "Lumivast.old");
                return put(outside() / "lib.so");
            },
            [this] { cleanup::detail::cleanup_old_folder_in(app_dir(), [](std::chrono::milliseconds) {}); }};
        all["start-up: a link inside the old install folder"] = {
            [this] {
                // The real file makes the old install folder a real folder, so the walk has
                // something of its own to remove and meets the link one level down.
                put(app_dir() / "Lumivast.old" / "a.so");
                link_outside(app_dir() / "Lumivast.old" / "lib");
                return put(outside() / "lib.so");
            },
            [this] { cleanup::detail::cleanup_old_folder_in(app_dir(), [](std::chrono::milliseconds) {}); }};
        all["start-up: write leftovers, the account folder a link"] = {
            [this] {
                link_outside(data() / "galleries" / "C-1");
                return put(outside() / "galleries.json.tmp");
            },
            [] { cleanup::detail::remove_write_leftovers_in(data()); }};
        all["start-up: write leftovers, an order cache folder a link"] = {
            [this] {
                link_outside(account() / "orders_cache" / "tokA");
                return put(outside() / "orders_cache.json.tmp");
            },
            [] { cleanup::detail::remove_write_leftovers_in(data()); }};
        all["start-up: print-run leftovers, Заказы a link"] = {
            [=, this] {
                // The walk is given data() alone, so the account's store file is what names
                // gallery() to it, through source_folder.
                put(account() / store::STORE_FILENAME,
                    Json{{"galleries", Json::array({Json{{"source_folder", gallery().string()}}})}}.dump());
                link_outside(gallery() / "Заказы");
                // Seen from the gallery this is Заказы/Тираж/result_all.idml.tmp. The file itself
                // is made old, not just its folder.
                const fs::path kept = put(outside() / "Тираж" / "result_all.idml.tmp");
                set_mtime(kept, old);
                return kept;
            },
            [] { cleanup::detail::remove_print_run_leftovers_in(data(), Clock::now()); }};
        all["start-up: a stale temporary folder a link"] = {
            [this] {
                // The name begins with "lv-walk-", the prefix the walk is called with; if the two
                // differ, the case tests nothing.
                link_outside(_home->path() / "tmp" / "lv-walk-4194305-x");
                return put(outside() / "part.zip");
            },
            [this] {
                // Set for this call only; the destructor puts the previous value back when the
                // lambda ends, even after an exception.
                const TempDirVariable tmp(_home->path() / "tmp");
                cleanup::remove_stale_temp_folders("lv-walk-", "walk", "not removed", std::chrono::seconds(0));
            }};
        all["session clean-up: the orders root a link"] = {[this] {
                                                               link_outside(data() / "orders");
                                                               return put(outside() / "order_001" / "001-00.jpg");
                                                           },
                                                           [] { core::order_folder::clear_all_orders(); }};
        all["session clean-up at the opening: the orders root a link"] = {
            [this] {
                link_outside(data() / "orders");
                return put(outside() / "order_001" / "001-00.jpg");
            },
            [] {
                // Both steps run in this order, since the outside file has to survive the setting
                // aside as well as the removal of what was set aside.
                core::order_folder::set_aside_all_orders();
                core::order_folder::remove_set_aside();
            }};
        all["the order's pointer cleared: the orders root a link"] = {
            [this] {
                link_outside(data() / "orders");
                // The pointer file is the file that must stay, so clearing the pointer through the
                // linked root would show as a missing or changed text.
                return put(outside() / "current.txt", "order_001");
            },
            [] { core::order_folder::clear_current_order_folder(); }};
        all["session clean-up: a link inside an order folder"] = {
            [this] {
                put(data() / "orders" / "order_001" / "001-00.jpg");
                link_outside(data() / "orders" / "order_001" / "more");
                return put(outside() / "002-00.jpg");
            },
            [] { core::order_folder::clear_all_orders(); }};
        all["gallery deletion: the account's thumbs a link"] = {
            [this] {
                link_outside(account() / "thumbs");
                // With `thumbs` itself a link, the path thumbs/Весна/t.jpg leads to
                // outside/Весна/t.jpg. The removal works on the list that
                // deleted_gallery_folders() returns, so this covers the choosing of folders and
                // their removal together.
                return put(outside() / "Весна" / "t.jpg");
            },
            [] { store::remove_deleted_gallery_folders(store::deleted_gallery_folders("Весна", "")); }};
        all["gallery deletion: the orders_cache a link"] = {
            [this] {
                link_outside(account() / "orders_cache");
                return put(outside() / "tokA" / "orders_cache.json");
            },
            [] { store::remove_deleted_gallery_folders(store::deleted_gallery_folders("", "tokA")); }};
        all["thumbnail folders: the account's thumbs a link"] = {
            [this] {
                link_outside(account() / "thumbs");
                // Both the current and the legacy folder name exist behind the link, so the
                // take-over finds a source and a destination there.
                fs::create_directories(outside() / gc::thumbs_folder_name("Весна")); // the empty one looked for
                return put(outside() / gc::legacy_thumbs_folder_name("Весна") / "t.jpg");
            },
            [] {
                // Narrower than refused_or_done(): only a filesystem_error passes as a refusal
                // here, and another exception escapes.
                try {
                    gc::take_over_legacy_thumbs(gc::client_identity(), "Весна");
                } catch (const fs::filesystem_error&) {
                    // refused: the folder behind the link is not the account's
                }
            }};
        all["order cache clearing: the orders_cache a link"] = {[this] {
                                                                    link_outside(account() / "orders_cache");
                                                                    return put(outside() / "tokA" /
                                                                               gc::ORDERS_CACHE_FILENAME);
                                                                },
                                                                [] { gc::clear_orders_cache("tokA"); }};
        all["order cache clearing: the token's folder a link"] = {[this] {
                                                                      // One level deeper than the case before: the link
                                                                      // now replaces the token's own folder, so the cache
                                                                      // file lies directly in outside() rather than in
                                                                      // outside()/tokA.
                                                                      link_outside(account() / "orders_cache" / "tokA");
                                                                      return put(outside() / gc::ORDERS_CACHE_FILENAME);
                                                                  },
                                                                  [] { gc::clear_orders_cache("tokA"); }};
        all["own-photo leftovers: Заказы a link"] = {[this] {
                                                         fs::create_directories(gallery());
                                                         link_outside(gallery() / "Заказы");
                                                         return put(outside() / "Книги" / ".own_photo_abc123.part");
                                                     },
                                                     [this] { gc::remove_own_photo_leftovers(gallery()); }};
        all["own-photo leftovers: Книги a link"] = {[this] {
                                                        // Here Заказы is a real folder and the link is its
                                                        // child, so a check of the first level alone would
                                                        // not be enough.
                                                        link_outside(gallery() / "Заказы" / "Книги");
                                                        return put(outside() / ".own_photo_abc123");
                                                    },
                                                    [this] { gc::remove_own_photo_leftovers(gallery()); }};
        all["legacy migration: the older thumbs a link"] = {[this] {
                                                                link_outside(data() / "thumbs");
                                                                return put(outside() / "Весна" / "t.jpg");
                                                            },
                                                            [this] { store::migrate_legacy_if_needed(_now); }};
        all["legacy migration: a link inside the older thumbs, copied across"] = {
            [this] {
                put(data() / "thumbs" / "Весна" / "t.jpg");
                link_outside(data() / "thumbs" / "Весна" / "more");
                return put(outside() / "t2.jpg");
            },
            [this] {
                // Makes the store's renames fail as they would between two file systems, which
                // sends the migration to copying. Without the hook a plain rename could carry the
                // link along and the copying would stay untested.
                store::detail::set_rename_fault_hook([](const fs::path&, const fs::path&) {
                    return std::make_error_code(std::errc::cross_device_link);
                });
                store::migrate_legacy_if_needed(_now);
                // The hook outlives this lambda if it is not cleared. An exception from the
                // migration would skip this line, which is why cleanup() clears it too.
                store::detail::set_rename_fault_hook({});
            }};
        all["legacy migration: an older order cache a link"] = {
            [this] {
                link_outside(data() / "galleries" / "tokB");
                // The same token has a cache file in the account's folder and behind the link, so
                // the migration meets an older folder whose newer counterpart already exists. The
                // checked file is keep.jpg, not the cache file.
                put(account() / "orders_cache" / "tokB" / "orders_cache.json", "{}");
                put(outside() / "orders_cache.json", "{}");
                return put(outside() / "keep.jpg");
            },
            [this] { store::migrate_legacy_if_needed(_now); }};
        all["deleted_gallery_folders: the gallery's thumbnail folder a link"] = {
            [this] {
                link_outside(account() / "thumbs" / "Весна");
                return put(outside() / "t.jpg");
            },
            [] { store::remove_deleted_gallery_folders(store::deleted_gallery_folders("Весна", "")); }};
        // The photobook tab's working folder: `_work` or `_work/books` a
        // link to a folder of the user's photos, or one of its photos a link.
        struct Books {
            const char* name;
            const char* link; // "_work", "_work/books" or a file name in it
        };
        for (const Books& at : {Books{"_work", "_work"}, Books{"_work/books", "_work/books"}}) {
            // Decides which level is the link. It is copied into the lambdas, which outlive this
            // pass of the loop; `at` must not be captured by reference for the same reason.
            const bool whole = std::string(at.link) == "_work";
            // Where the user's photos lie as the walk sees them.
            const auto there = [this, whole](const std::string& name) {
                // With `_work` linked, books()/IMG_1.jpg is outside()/books/IMG_1.jpg; with
                // `_work/books` linked it is outside()/IMG_1.jpg. The direct path is used so that
                // the check still finds the file if the walk removes the link.
                return whole ? outside() / "books" / name : outside() / name;
            };
            const auto plant = [this, whole] { link_outside(whole ? work() : books()); };
            const QString place = QString::fromUtf8(at.name);
            all["photobook finish, leftovers: " + place + " a link"] = {
                [=, this] {
                    plant();
                    put(there("001-00.jpg"));
                    // IMG_1.jpg is the one at risk: remove_leftovers() counts a name of this kind
                    // as a leftover and leaves 001-00.jpg out of its count, as the later case with
                    // a real folder checks.
                    return put(there("IMG_1.jpg"));
                },
                [] { refused_or_done([] { bf::remove_leftovers(books()); }); }};
            all["photobook finish, shared spreads: " + place + " a link"] = {
                [=, this] {
                    plant();
                    put(there("001-00.jpg"));
                    put(there("001-01.jpg"));
                    // 000-02.jpg is the shared spread, and the two 001 files stand for the one
                    // book it would be copied to.
                    return put(there("000-02.jpg"));
                },
                [] {
                    rn::RenameState state;
                    // Matches the single book laid out above.
                    state.book_counter = 1;
                    refused_or_done([&] { rn::copy_shared_to_all(books(), state); });
                }};
            all["photobook preparation: " + place + " a link"] = {
                [=, this] {
                    plant();
                    put(there("IMG_2.jpg"));
                    return put(there("IMG_1.jpg"));
                },
                [] { refused_or_done([] { rn::prepare_folder(books()); }); }};
            all["photobook start over: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("001-00.jpg"));
                },
                [] { refused_or_done([] { rn::clear_target_folder(books()); }); }};
            all["photobook intake, the fresh folder: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("IMG_1.jpg"));
                },
                [] { refused_or_done([] { core::order_folder::reset_work_books_folder(); }); }};
            all["cover duplication of a photo of the folder: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("001-00.jpg"));
                },
                [] {
                    rn::RenameState state;
                    // The source photo lies in the target folder itself, so reading and writing
                    // would both pass through the link.
                    refused_or_done([&] { rn::duplicate_cover(state, books() / "001-00.jpg", books(), 2); });
                }};
            all["cover copies taken back: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("copy2.jpg"));
                },
                [] {
                    rn::RenameState state;
                    // copy1.jpg is not created here, so the list starts with a missing path and
                    // the file at risk comes second.
                    state.cover_duplicates = {books() / "copy1.jpg", books() / "copy2.jpg"};
                    refused_or_done([&] { rn::remove_cover_duplicates(state); });
                }};
            all["undo of a step: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("001-00.jpg"));
                },
                [] {
                    rn::RenameState state;
                    state.book_counter = state.current_book = 1;
                    // A step as the state records it, source first and target second. Nothing is
                    // put at the source path; the target is what leads through the link to the
                    // outside file.
                    state.history.push_back({fs::path("/src/IMG_1.jpg"), books() / "001-00.jpg"});
                    refused_or_done([&] { rn::undo_last(state); });
                }};
            all["undo of a cloned book: " + place + " a link"] = {
                [=, this] {
                    plant();
                    return put(there("002-00.jpg"));
                },
                [] {
                    rn::RenameState state;
                    // The entry lists 002-00.jpg as a file of the clone, so undoing it would reach
                    // the outside photo through the link.
                    state.cloned_books.push_back({1, 2, {books() / "002-00.jpg"}});
                    refused_or_done([&] { bf::undo_last_clone(state); });
                }};
        }
        all["photobook finish, leftovers: a leftover a link"] = {[this] {
                                                                     put(books() / "001-00.jpg");
                                                                     return link_photo_outside(books() / "IMG_1.jpg");
                                                                 },
                                                                 [] { QCOMPARE(bf::remove_leftovers(books()), 1); }};
        all["photobook preparation: a photo a link"] = {[this] {
                                                            put(books() / "IMG_2.jpg");
                                                            return link_photo_outside(books() / "IMG_1.jpg");
                                                        },
                                                        [] { QCOMPARE(rn::prepare_folder(books()), 2); }};
        all["photobook finish, shared spreads: a shared spread a link"] = {[this] {
                                                                               put(books() / "001-00.jpg");
                                                                               put(books() / "001-01.jpg");
                                                                               return link_photo_outside(books() /
                                                                                                         "000-02.jpg");
                                                                           },
                                                                           [] {
                                                                               rn::RenameState state;
                                                                               state.book_counter = 1;
                                                                               rn::copy_shared_to_all(books(), state);
                                                                           }};
        all["cover copies taken back: a copy a link"] = {
            [this] {
                // Unlike the linked-folder cases, the first copy is a real file here, so the list
                // mixes one to remove and one link.
                put(books() / "copy1.jpg");
                return link_photo_outside(books() / "copy2.jpg");
            },
            [] {
                rn::RenameState state;
                state.cover_duplicates = {books() / "copy1.jpg", books() / "copy2.jpg"};
                rn::remove_cover_duplicates(state);
            }};
        all["photo print reset: _work a link"] = {[this] {
                                                      link_outside(work());
                                                      // Reached from the walk as
                                                      // _work/photo/10x15/IMG_1.jpg; the subfolders exist
                                                      // only behind the link.
                                                      return put(outside() / "photo" / "10x15" / "IMG_1.jpg");
                                                  },
                                                  [] { core::order_folder::reset_work_photo_folder(); }};
        all["photo print reset: a format folder a link"] = {[this] {
                                                                // `_work` and `photo` are real here, so the reset
                                                                // may go down into them and must stop at the format
                                                                // folder.
                                                                link_outside(work() / "photo" / "10x15");
                                                                return put(outside() / "IMG_1.jpg");
                                                            },
                                                            [] { core::order_folder::reset_work_photo_folder(); }};
        all["canvas reset: _work a link"] = {[this] {
                                                 link_outside(work());
                                                 return put(outside() / "canvas" / "30x40" / "IMG_1.jpg");
                                             },
                                             [] { core::order_folder::reset_work_canvas_folder(); }};
        all["whole working area reset: _work a link"] = {[this] {
                                                             link_outside(work());
                                                             return put(outside() / "books" / "IMG_1.jpg");
                                                         },
                                                         [] { core::order_folder::reset_work_folder(); }};
        return all;
    }

private Q_SLOTS:
    void init()
    {
        _home = std::make_unique<TempHome>();
        // Comes after the home is made, so that the client is saved for this row. If it fails,
        // QtTest does not run the row's test.
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", "C-1"}, {"fio", "Анна"}}));
        fs::create_directories(app_dir());
    }
    // QtTest finds this by its name. The name is also a namespace alias above; `cleanup::` in this
    // class still means the namespace, because a function is ignored in front of `::`.
    void cleanup()
    {
        // The hook is shared by the whole process, so one left behind would make the renames of
        // the next row fail.
        store::detail::set_rename_fault_hook({});
        _home.reset();
    }

    void a_link_is_never_walked_through_data()
    {
        QTest::addColumn<QString>("place");
        // Only the keys are used here; the functions are thrown away uncalled, since there is no
        // home yet.
        for (const auto& [name, place] : places())
            QTest::newRow(name.toUtf8().constData()) << name;
    }
    void a_link_is_never_walked_through()
    {
        QFETCH(QString, place);
        // Copied, not bound by reference: the map is a temporary that ends with this statement.
        const Place p = places().at(place);
        const fs::path kept = p.arrange();
        const std::string before = test_files::text_of(kept);
        // Guards the setup: had the file never been made, there would be nothing for the walk to
        // spare.
        QVERIFY(before != "<missing>");
        std::string printed;
        {
            // The block limits the capture to the walk, so the messages of the checks below are
            // not swallowed. The text must be taken before the block ends.
            StdoutCapture out;
            p.walk();
            printed = out.text();
        }
        // symlink_status does not follow a link at the path, so a file moved away and replaced by
        // a link to it fails too.
        QVERIFY2(fs::is_regular_file(fs::symlink_status(kept)), kept.c_str());
        QCOMPARE(test_files::text_of(kept), before);
        // What lies behind a link is never reported as removed.
        QVERIFY2(printed.find("thumbs removed") == std::string::npos, printed.c_str());
    }
};

QTEST_GUILESS_MAIN(TestWalkLinks)
#include "test_walk_links.moc"
