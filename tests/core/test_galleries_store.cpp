/*
 * Tests the per-account JSON store of galleries against real files in a temporary home that is
 * made anew for each test and each table row. The store takes its folder from the signed-in
 * client, so init() saves client "C-1" before a test touches the store. A typical test writes
 * galleries.json by hand or through the store, makes its calls, then compares the loaded records
 * or the exact file text. Two ways to reach a record run through the cases: by token for published
 * galleries, and by name for older records that have no valid token. Write failures are provoked
 * for real, with a file size limit or a folder standing where the temporary file must go.
 */
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/resource.h>

#include "core/client_config.h"
#include "core/file_ops.h"
#include "core/galleries_store.h"
#include "temp_home.h"
#include "test_files.h"

using core::Json;
namespace fs = std::filesystem;
namespace store = core::galleries_store;

namespace {

// The smallest record put_gallery accepts: a name that is not empty and a valid token. Two records
// made with the default token would count as the same gallery, so tests that need several pass
// their own.
Json record(const std::string& name, const std::string& token = "tok_1")
{
    return Json{{"name", name}, {"token", token}};
}

// Joins the names in stored order, so one comparison checks the content and the positions
// together, as in "A,B,C,B". It relies on each record having a text name, which load_galleries
// ensures by dropping the others.
std::string names_of(const std::vector<Json>& list)
{
    std::string out;
    for (const Json& r : list)
        out += (out.empty() ? "" : ",") + r["name"].get<std::string>();
    return out;
}

// Lowers the process's file size limit for one scope: a write past it fails
// with EFBIG (the signal it raises is ignored meanwhile).
class FileSizeLimit {
public:
    // The limit holds for the whole process, so the scope should contain only the writes that are
    // meant to fail. The signal is ignored before the limit goes down, because its default action
    // would end the test program.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &_old);
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = _old;
        // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
        // again, so touching rlim_max would leave the limit in force for the tests that follow.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse: the limit goes up first, so there is no moment with a low limit
    // and the default signal action.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _handler);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit _old{};
    void (*_handler)(int) = nullptr;
};

} // namespace

class TestGalleriesStore final : public QObject {
    Q_OBJECT

private:
    // Held by pointer because the one test object lives through all the tests, while the home has
    // to be replaced between them.
    std::unique_ptr<TempHome> _home;

    // Builds the expected path and creates nothing, so the tests can tell which folders the store
    // made itself.
    fs::path account_dir(const std::string& name) const { return TempHome::data_dir() / "galleries" / name; }
    fs::path store_file() const { return account_dir("C-1") / "galleries.json"; }

private Q_SLOTS:
    // Qt Test calls this before each test function and each table row. The home comes first, so
    // that the client data is saved inside it. The blanks around C-1 are deliberate: the paths
    // expected below hold only if the id is trimmed.
    void init()
    {
        _home = std::make_unique<TempHome>();
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", " C-1 "}, {"fio", "Анна"}}));
    }
    // Runs after a failed test too, so what one test leaves on disk does not reach the next.
    void cleanup() { _home.reset(); }

    // The id has to end up as one plain folder name. Separators become underscores, and so do
    // names made of dots alone, which would otherwise mean the folder itself or its parent; a dot
    // between letters is harmless and stays.
    void account_folder_names_data()
    {
        QTest::addColumn<QString>("client_id");
        QTest::addColumn<QString>("folder");
        QTest::newRow("empty") << ""
                               << "_anonymous";
        QTest::newRow("blanks only") << "  \t "
                                     << "_anonymous";
        QTest::newRow("trimmed") << "  abc  "
                                 << "abc";
        QTest::newRow("slash") << "a/b"
                               << "a_b";
        QTest::newRow("backslash") << "a\\b"
                                   << "a_b";
        QTest::newRow("two dots") << ".."
                                  << "__";
        QTest::newRow("one dot") << "."
                                 << "_";
        QTest::newRow("dots inside stay") << "a.b"
                                          << "a.b";
    }
    void account_folder_names()
    {
        QFETCH(QString, client_id);
        QFETCH(QString, folder);
        const fs::path dir = store::user_dir(client_id.toStdString());
        QCOMPARE(QString::fromStdString(dir.filename().string()), folder);
        // Comparing the parent as well shows that the id did not add a level or climb out of the
        // galleries folder. The check after it shows that user_dir also creates the folder it
        // returns.
        QCOMPARE(dir.parent_path(), TempHome::data_dir() / "galleries");
        QVERIFY(fs::is_directory(dir));
    }

    void signed_in_account_picks_the_folder()
    {
        QCOMPARE(store::_current_client_id(), std::string("C-1"));
        QCOMPARE(store::get_store_path(), store_file());
        // The account changes in the middle of the test and the path follows at once, so the store
        // must not remember a client id from an earlier call.
        core::client_config::clear_client_data();
        QCOMPARE(store::_current_client_id(), std::string());
        QCOMPARE(store::get_store_path(), account_dir("_anonymous") / "galleries.json");
        // A numeric id is accepted and used as its text.
        QVERIFY(core::client_config::save_client_data(Json{{"client_id", 42}}));
        QCOMPARE(store::_current_client_id(), std::string("42"));
    }

    // A missing file is an ordinary state, not an error. The clean-up answers 0 here, because an
    // empty optional is kept for a result that could not be stored. Reading creates the account
    // folder but leaves the file absent.
    void no_file_reads_as_empty()
    {
        QVERIFY(store::load_galleries().empty());
        QVERIFY(!store::get_gallery("x"));
        QVERIFY(!store::is_dead("x"));
        QCOMPARE(store::cleanup_expired_galleries(), std::optional<int>(0));
        QVERIFY(fs::is_directory(account_dir("C-1")));
        QVERIFY(!fs::exists(store_file()));
    }

    void odd_files_read_as_empty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("top-level list") << QByteArray(R"([{"name": "a", "token": "t"}])");
        QTest::newRow("galleries an object") << QByteArray(R"({"galleries": {}})");
        QTest::newRow("no galleries") << QByteArray(R"({"version": 1})");
        QTest::newRow("broken json") << QByteArray(R"({"galleries": [)");
        // The byte 0xFF cannot occur anywhere in valid UTF-8.
        QTest::newRow("not utf-8") << QByteArray("{\"galleries\": [{\"name\": \"\xff\"}]}");
    }
    void odd_files_read_as_empty()
    {
        QFETCH(QByteArray, content);
        test_files::put(store_file(), content.toStdString());
        QVERIFY(store::load_galleries().empty());
    }

    void an_unreadable_store_is_kept_aside_and_never_overwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray whole = R"({"version": 1, "galleries": [{"name": "Осень", "token": "tok_a"}]})";
        // The last three characters are the closing brackets, so the record itself is complete and
        // only the end of the document is lost.
        QTest::newRow("truncated") << whole.left(whole.size() - 3);
        // The content after the mark is a valid store, yet the file still has to be set aside as
        // unreadable.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + whole;
        QTest::newRow("one bad byte") << QByteArray(whole).replace("Осень", "Ос\xff");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("top-level list") << QByteArray(R"([{"name": "Осень", "token": "tok_a"}])");
    }
    // Loading itself moves the broken file away. If it stayed in place, the next write would put a
    // new store over it and the user's records could not be recovered by hand.
    void an_unreadable_store_is_kept_aside_and_never_overwritten()
    {
        QFETCH(QByteArray, content);
        test_files::put(store_file(), content.toStdString());
        QVERIFY(store::load_galleries().empty());
        QVERIFY(!fs::exists(store_file()));
        // The single entry proves both that the file was renamed and not copied, and that no
        // temporary file is left in the folder.
        std::vector<std::string> names = test_files::names_in(account_dir("C-1"));
        QCOMPARE(names.size(), std::size_t(1));
        QVERIFY2(names[0].starts_with("galleries.json.broken-"), names[0].c_str());
        const fs::path aside = account_dir("C-1") / names[0];
        // The bytes must be the same as before, without repair or re-encoding.
        QCOMPARE(test_files::text_of(aside), content.toStdString());

        // Told once, with the name it is kept under.
        const std::optional<std::string> notice = store::take_store_notice();
        // Taking the notice also clears it, so the second call returns nothing and the user is not
        // told twice about one file.
        QVERIFY(notice);
        QVERIFY(notice->find("«" + names[0] + "»") != std::string::npos);
        QVERIFY(!store::take_store_notice());

        // The next publication starts a new store beside the kept one.
        QVERIFY(store::put_gallery(record("Новая", "tok_b")));
        QCOMPARE(names_of(store::load_galleries()), std::string("Новая"));
        QCOMPARE(test_files::text_of(aside), content.toStdString());
        QVERIFY(!store::take_store_notice());

        // A second broken store the same second keeps the first one too.
        test_files::put(store_file(), "{");
        QVERIFY(store::load_galleries().empty());
        // Two and not three: the second broken text replaced the store holding "Новая", and
        // loading then moved that file away too. The kept names must differ even when a time stamp
        // in them would be the same.
        QCOMPARE(test_files::names_in(account_dir("C-1")).size(), std::size_t(2));
        QCOMPARE(test_files::text_of(aside), content.toStdString());
        QVERIFY(store::take_store_notice());
    }

    // Of the six elements only the last has a text name that is not empty, so it alone is loaded.
    // Members the store does not know, such as "mine", belong to the user's data and have to
    // survive the rewrite.
    void bad_elements_are_dropped_and_vanish_at_the_next_write()
    {
        test_files::put(store_file(), R"({"version": 7, "extra": true, "galleries": [1, "text", {}, {"name": ""},
            {"name": null, "token": "x"}, {"name": "Осень", "token": "t1", "mine": {"a": 1}}]})");
        const std::vector<Json> list = store::load_galleries();
        QCOMPARE(list.size(), std::size_t(1));
        QCOMPARE(list[0]["mine"]["a"].get<int>(), 1);
        // An update loads the list, changes it and writes it whole, which is when the dropped
        // elements vanish from the disk. The top level is written afresh as well: version 7
        // becomes 1 and "extra" is gone.
        QVERIFY(store::update_gallery_by_token("t1", Json{{"dead", true}}));
        // The exact text fixes the format: two blanks of indent, members in the order they were
        // added with the new one last, and no newline at the end.
        QCOMPARE(test_files::text_of(store_file()), std::string(R"({
  "version": 1,
  "galleries": [
    {
      "name": "Осень",
      "token": "t1",
      "mine": {
        "a": 1
      },
      "dead": true
    }
  ]
})"));
    }

    // A name alone does not identify a published gallery, so put_gallery looks for the record with
    // the given token. It changes that one in place, or appends the gallery if no record has the
    // token.
    void put_inserts_then_merges_in_place()
    {
        QVERIFY(store::put_gallery(record("A", "tok_a")));
        QVERIFY(store::put_gallery(Json{{"name", "B"}, {"token", "tok_b"}, {"covers", {"k1"}}, {"days", 9}}));
        QVERIFY(store::put_gallery(record("C", "tok_c")));
        // A namesake of another token is its own record.
        QVERIFY(store::put_gallery(record("B", "tok_b2")));
        // Merge: position kept, given members overwritten, stored ones kept, new ones last.
        QVERIFY(store::put_gallery(Json{{"name", "B"}, {"days", 14}, {"token", "tok_b"}, {"watermark", "W"}}));
        const std::vector<Json> list = store::load_galleries();
        QCOMPARE(names_of(list), std::string("A,B,C,B"));
        // Traced through the merge: days goes from 9 to 14 where it stood, covers is kept because
        // the new data lacks it, and watermark, being new, comes last. The compact dump makes the
        // member order part of the check.
        QCOMPARE(core::dump_compact(list[1]),
                 std::string(R"({"name":"B","token":"tok_b","covers":["k1"],"days":14,"watermark":"W"})"));
        QCOMPARE(core::dump_compact(list[3]), std::string(R"({"name":"B","token":"tok_b2"})"));
    }

    // Both ways of publishing must refuse the same input. The rows carry JSON text, so that wrong
    // types can be given as easily as wrong values.
    void refused_input_reads_and_writes_nothing_data()
    {
        QTest::addColumn<QByteArray>("gallery");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("empty name") << QByteArray(R"({"name": "", "token": "t"})");
        QTest::newRow("not an object") << QByteArray(R"(["a"])");
        QTest::newRow("no token") << QByteArray(R"({"name": "N"})");
        QTest::newRow("token with a slash") << QByteArray(R"({"name": "N", "token": "../x"})");
        // One character over the limit of 128 that the tokens test sets.
        QTest::newRow("token too long") << QByteArray(
            ("{\"name\": \"N\", \"token\": \"" + std::string(129, 'a') + "\"}").c_str());
        // A number is refused and not turned into text, unlike the client id above.
        QTest::newRow("token a number") << QByteArray(R"({"name": "N", "token": 5})");
    }
    void refused_input_reads_and_writes_nothing()
    {
        QFETCH(QByteArray, gallery);
        QVERIFY(!store::add_gallery(Json::parse(gallery.toStdString())));
        QVERIFY(!store::put_gallery(Json::parse(gallery.toStdString())));
        // The refusal comes before any write, so no empty store may appear.
        QVERIFY(!fs::exists(store_file()));
    }

    // A valid token has 1 to 128 characters, each an ASCII letter, a digit, "_" or "-". The token
    // also names a folder under orders_cache, which is why a dot or a slash must not pass.
    void tokens_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        QTest::newRow("letters digits _ -") << "aZ09_-" << true;
        QTest::newRow("128 characters") << QString(128, 'x') << true;
        QTest::newRow("129 characters") << QString(129, 'x') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "a.b" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("percent") << "a%2F" << false;
        QTest::newRow("space") << "a b" << false;
        // A letter in Unicode terms but not in ASCII, so a check that depends on the locale would
        // be wrong here.
        QTest::newRow("cyrillic") << "жук" << false;
    }
    void tokens()
    {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(store::is_valid_token(token.toStdString()), valid);
    }

    // The token is the key of the by-token calls, so an update that changed it would make the
    // record impossible to find under the token its caller holds.
    void merge_cannot_replace_the_token_with_a_bad_one()
    {
        test_files::put(store_file(), R"({"galleries": [{"name": "A", "token": "good"}, {"name": "A"}]})");
        const std::string before = test_files::text_of(store_file());
        // The name matches two stored records, yet the call must not fall back to either of them
        // when its own token is bad.
        QVERIFY(!store::put_gallery(Json{{"name", "A"}, {"token", "bad token"}}));
        QVERIFY(!store::update_gallery_by_token("good", Json{{"token", "bad token"}}));
        // A valid token is refused as well: the update may not change the key at all, not merely
        // not spoil it.
        QVERIFY(!store::update_gallery_by_token("good", Json{{"token", "other"}}));
        // The older record takes its token at its publication only.
        QVERIFY(!store::add_gallery(Json{{"name", "A"}, {"token", "bad token"}}));
        QVERIFY(!store::update_gallery("A", Json{{"token", ""}}));
        QVERIFY(!store::update_gallery("A", Json{{"token", "good2"}}));
        QCOMPARE(test_files::text_of(store_file()), before);
    }

    void changes_of_an_unknown_name_leave_the_file_untouched()
    {
        // Written by hand, so any rewrite would show.
        const std::string by_hand = R"({"galleries":[{"name":"A","dead":true},{"name":"B","token":"t"}]})";
        test_files::put(store_file(), by_hand);
        // An unknown name or token is a success with nothing to do. False is returned for the
        // changes given as a list, because that argument is wrong in itself.
        QVERIFY(store::update_gallery("C", Json{{"days", 3}}));
        QVERIFY(store::mark_dead("C"));
        QVERIFY(store::mark_dead("A")); // already dead: nothing to write
        QVERIFY(store::remove_gallery("C"));
        QVERIFY(!store::update_gallery("A", Json::array()));
        QVERIFY(store::update_gallery_by_token("t2", Json{{"days", 3}}));
        QVERIFY(store::remove_gallery_by_token("t2"));
        QVERIFY(!store::update_gallery_by_token("t", Json::array()));
        QCOMPARE(test_files::text_of(store_file()), by_hand);
        QVERIFY(store::is_dead("A"));
        QVERIFY(!store::is_dead("B"));
    }

    // An older card found by name and a published namesake: the by-name
    // calls see the older record only, and a deletion takes that one record.
    void by_name_calls_leave_published_namesakes_alone()
    {
        // The second record does have a token, but one with a blank in it, which is not valid. It
        // therefore counts as an older record, just like the third, which has none.
        test_files::put(store_file(), R"({"galleries": [{"name": "A", "token": "live_1", "client_info": "живая"},
            {"name": "A", "token": "bad token", "client_info": "старая"}, {"name": "A", "client_info": "без токена"},
            {"name": "B", "token": "live_2"}]})");
        // Of the two older records the first in stored order answers. The live one stands before
        // both and is passed over.
        QCOMPARE(store::get_gallery("A")->value("client_info", ""), std::string("старая"));
        // B exists only as a published gallery, so by name it is not there.
        QVERIFY(!store::get_gallery("B"));
        QVERIFY(store::update_gallery("A", Json{{"watermark", "© Анна"}}));
        QVERIFY(!store::update_gallery("A", Json{{"token", "live_3"}}));
        QVERIFY(store::update_gallery("B", Json{{"watermark", "x"}})); // nothing to change
        std::vector<Json> list = store::load_galleries();
        QVERIFY(!list[0].contains("watermark"));
        QCOMPARE(list[1]["watermark"], Json("© Анна"));
        QVERIFY(!list[3].contains("watermark"));

        // Its publication gives the older record its token; the live one stays.
        QVERIFY(store::add_gallery(Json{{"name", "A"}, {"token", "new_1"}, {"client_info", "новая"}}));
        list = store::load_galleries();
        QCOMPARE(list.size(), std::size_t(4));
        QCOMPARE(core::dump_compact(list[0]), std::string(R"({"name":"A","token":"live_1","client_info":"живая"})"));
        QCOMPARE(list[1]["token"], Json("new_1"));
        QCOMPARE(list[1]["client_info"], Json("новая"));
        QCOMPARE(list[1]["watermark"], Json("© Анна"));
        // The record at index 1 now has a valid token and is out of reach by name, so the same
        // call moves on to index 2.
        QCOMPARE(store::get_gallery("A")->value("client_info", ""), std::string("без токена"));
        // Without an older record of that name, it is appended.
        QVERIFY(store::add_gallery(Json{{"name", "B"}, {"token", "new_2"}}));
        QCOMPARE(store::load_galleries().size(), std::size_t(5));
        QCOMPARE(store::get_gallery_by_token("live_2")->dump(), Json({{"name", "B"}, {"token", "live_2"}}).dump());

        // The deletion of the last older card of the name: only its record goes.
        QVERIFY(store::remove_gallery("A"));
        QCOMPARE(names_of(store::load_galleries()), std::string("A,A,B,B"));
        QVERIFY(store::get_gallery_by_token("live_1"));
        QVERIFY(store::get_gallery_by_token("new_1"));
        QVERIFY(store::remove_gallery("A")); // none left: nothing changes
        QCOMPARE(names_of(store::load_galleries()), std::string("A,A,B,B"));
    }

    // One name, a published gallery and an older record without a token (or
    // two published namesakes and no older record): every call by name
    // reaches the older record only, and leaves the published ones as they are.
    void name_calls_never_reach_a_tokened_namesake_data()
    {
        // Two stores times six calls make twelve rows. In each store a published record is marked
        // dead, so an is_dead that looked at the wrong record would answer true.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("call");
        const QByteArray older =
            R"({"galleries": [{"name": "A", "token": "live_1", "dead": true, "client_info": "живая"},
            {"name": "A", "client_info": "старая"}]})";
        const QByteArray published = R"({"galleries": [{"name": "A", "token": "live_1", "client_info": "первая"},
            {"name": "A", "token": "live_2", "dead": true}]})";
        for (const char* call : {"get", "update", "remove", "mark_dead", "is_dead", "add"}) {
            QTest::addRow("published and older: %s", call) << older << QString(call);
            QTest::addRow("two published: %s", call) << published << QString(call);
        }
    }
    // The expected list is worked out here from the list before the call, so each branch states
    // exactly what its call may change. The comparison at the end runs for the reading calls too
    // and shows that they change nothing.
    void name_calls_never_reach_a_tokened_namesake()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, call);
        test_files::put(store_file(), stored.toStdString());
        const std::vector<Json> before = store::load_galleries();
        // Looking for a missing member is enough for these two stores, as neither holds an invalid
        // token; the store's own rule is wider, as the test above shows.
        const auto older_at =
            std::find_if(before.begin(), before.end(), [](const Json& r) { return !r.contains("token"); });
        const bool has_older = older_at != before.end();
        // Without an older record this equals the size of the list and is not a valid index, hence
        // the check of has_older before each use.
        const std::size_t older = older_at - before.begin();
        const Json published{{"name", "A"}, {"token", "new_1"}, {"client_info", "новая"}};

        std::vector<Json> expected = before;
        if (call == "get") {
            const std::optional<Json> found = store::get_gallery("A");
            QCOMPARE(found.has_value(), has_older);
            if (has_older)
                QCOMPARE(core::dump_compact(*found), core::dump_compact(before[older]));
        } else if (call == "is_dead") {
            QVERIFY(!store::is_dead("A")); // the older record is not dead; a published one is
        } else if (call == "update") {
            QVERIFY(store::update_gallery("A", Json{{"watermark", "W"}}));
            if (has_older)
                expected[older]["watermark"] = "W";
        } else if (call == "remove") {
            QVERIFY(store::remove_gallery("A"));
            if (has_older)
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(older));
        } else if (call == "mark_dead") {
            QVERIFY(store::mark_dead("A"));
            if (has_older)
                expected[older]["dead"] = true;
        } else {
            QVERIFY(store::add_gallery(published));
            // With an older record the publication is merged into it, otherwise a third record is
            // appended; the two published ones are not touched in either case.
            if (has_older)
                expected[older].update(published);
            else
                expected.push_back(published);
        }
        // One string for the whole list lets a single comparison cover the number, the order and
        // the members of the records, and a failure then prints both sides.
        std::string want;
        std::string got;
        for (const Json& r : expected)
            want += core::dump_compact(r) + "\n";
        for (const Json& r : store::load_galleries())
            got += core::dump_compact(r) + "\n";
        QCOMPARE(got, want);
    }

    void update_and_remove_by_token()
    {
        test_files::put(store_file(), R"({"galleries": [{"name": "A", "token": "t1"}, {"name": "B", "token": "t2"},
            {"name": "A", "token": "t3"}]})");
        // Two records are called A, and the token alone decides which of them gets the covers.
        QVERIFY(store::update_gallery_by_token("t1", Json{{"covers", {"t1/covers/a.jpg"}}, {"covers_folder", "/x"}}));
        std::vector<Json> list = store::load_galleries();
        QCOMPARE(names_of(list), std::string("A,B,A"));
        QCOMPARE(core::dump_compact(list[0]),
                 std::string(R"({"name":"A","token":"t1","covers":["t1/covers/a.jpg"],"covers_folder":"/x"})"));
        QVERIFY(!list[2].contains("covers")); // its namesake stays as it was
        QCOMPARE(store::get_gallery_by_token("t3")->value("name", ""), std::string("A"));
        QVERIFY(!store::get_gallery_by_token("t4"));
        // A lookup treats an invalid token like an unknown one. A removal tells them apart: it
        // returns false for an invalid token, as at the end of this test, and true for an unknown
        // one.
        QVERIFY(!store::get_gallery_by_token("../t1"));
        QVERIFY(store::remove_gallery_by_token("t1")); // only that gallery's record
        QCOMPARE(names_of(store::load_galleries()), std::string("B,A"));
        QVERIFY(!store::remove_gallery_by_token("bad token"));
    }

    // A record is flagged only if its time is strictly before now and says which offset it is in.
    // Without an offset the instant is not known, so the gallery is left alone; words, numbers and
    // null are left alone too.
    void expiry_data()
    {
        QTest::addColumn<QByteArray>("expires_at");
        QTest::addColumn<bool>("flagged");
        QTest::newRow("Z") << QByteArray(R"("2020-01-01T00:00:00Z")") << true;
        QTest::newRow("+00:00") << QByteArray(R"("2020-01-01T00:00:00+00:00")") << true;
        QTest::newRow("+03:00 with fraction") << QByteArray(R"("2020-01-01T00:00:00.250+03:00")") << true;
        QTest::newRow("no offset") << QByteArray(R"("2020-01-01T00:00:00")") << false;
        QTest::newRow("a word") << QByteArray(R"("вчера")") << false;
        QTest::newRow("a number") << QByteArray("1577836800") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("future") << QByteArray(R"("2030-06-01T00:00:00Z")") << false;
        QTest::newRow("just before now") << QByteArray(R"("2026-12-26T11:59:59Z")") << true;
        // The boundary is exclusive: one second earlier is expired, the same second is not.
        QTest::newRow("exactly now") << QByteArray(R"("2026-12-26T12:00:00Z")") << false;
    }
    void expiry()
    {
        QFETCH(QByteArray, expires_at);
        QFETCH(bool, flagged);
        // A fixed moment is passed in place of the clock, so the rows next to the boundary give
        // the same result on any day.
        const auto now = std::chrono::system_clock::from_time_t(1798286400); // 2026-12-26T12:00:00Z
        Json gallery = record("A");
        // The cell is parsed as JSON so that the member can also be a number or null.
        gallery["expires_at"] = Json::parse(expires_at.toStdString());
        QVERIFY(store::put_gallery(gallery));
        QCOMPARE(store::cleanup_expired_galleries(now), std::optional<int>(flagged ? 1 : 0));
        // The default matters: a record that was not flagged has no "expired" member at all.
        QCOMPARE(store::get_gallery_by_token("tok_1")->value("expired", false), flagged);
        // A flagged record is not counted again.
        QCOMPARE(store::cleanup_expired_galleries(now), std::optional<int>(0));
    }

    void cyrillic_is_written_as_text()
    {
        QVERIFY(store::put_gallery(Json{{"name", "Выпускной 11 «А»"}, {"token", "t"}, {"source_folder", "/фото"}}));
        const std::string text = test_files::text_of(store_file());
        QVERIFY(text.find("Выпускной 11 «А»") != std::string::npos);
        QVERIFY(text.find("/фото") != std::string::npos);
        // Escaped characters would still be valid JSON and load the same, so only the raw text can
        // show that they are not used.
        QVERIFY(text.find("\\u") == std::string::npos);
        QVERIFY(text.back() == '}');
    }

    void failed_writes_keep_the_old_file_and_leave_no_tmp()
    {
        // The two records cover both kinds of access: A is reached by its token, "Старая" has none
        // and is reached by name.
        QVERIFY(store::save_galleries({record("A"), Json{{"name", "Старая"}}}));
        const std::string before = test_files::text_of(store_file());
        fs::path tmp = store_file();
        // The += adds to the file name itself, giving galleries.json.tmp beside the store; the /
        // operator would give a path below it.
        tmp += ".tmp";
        {
            // The disk takes no more than a few bytes beyond the old file.
            FileSizeLimit limit(before.size() + 8);
            const Json info{{"client_info", std::string(4096, 'x')}};
            Json big = record("A");
            big.update(info);
            QVERIFY(!store::update_gallery_by_token("tok_1", info));
            QVERIFY(!store::put_gallery(big));
            QVERIFY(!store::update_gallery("Старая", info));
            QVERIFY(!store::add_gallery(
                Json{{"name", "Старая"}, {"token", "tok_2"}, {"client_info", info["client_info"]}}));
        }
        // Checked once the limit is lifted again. The unfinished temporary file must be removed by
        // the store, since it was the store that created it.
        QVERIFY(!fs::exists(tmp));
        QCOMPARE(test_files::text_of(store_file()), before);

        // A folder stands where the temporary file must go (not ours: it stays).
        fs::create_directories(tmp);
        QVERIFY(!store::mark_dead("Старая"));
        QVERIFY(!store::add_gallery(record("B", "tok_b")));
        QVERIFY(!store::put_gallery(record("C", "tok_c")));
        QVERIFY(!store::remove_gallery("Старая"));
        QVERIFY(!store::remove_gallery_by_token("tok_1"));
        QCOMPARE(test_files::text_of(store_file()), before);
        // An empty list is a valid thing to save, so the refusal comes from the blocked write
        // alone; the old records must still be there.
        QVERIFY(!store::save_galleries({}));
        QCOMPARE(test_files::text_of(store_file()), before);
        // This works only on an empty folder, and the next step needs the way clear, so that its
        // failure can come from the value alone.
        fs::remove(tmp);

        // A value that cannot be stored (text that is not UTF-8).
        QVERIFY(!store::update_gallery_by_token("tok_1", Json{{"client_info", "\xff\xfe"}}));
        QCOMPARE(test_files::text_of(store_file()), before);
        QVERIFY(!fs::exists(tmp));
    }

    // A removal that could not be stored says why, for the deletion to tell
    // the user; one that had nothing to change, or refused its input, has
    // nothing to say.
    void a_removal_not_stored_says_why_data()
    {
        // Three outcomes are told apart by the return value and the reason together. False with a
        // reason means the write failed, true without one means there was nothing to remove, and
        // false without one means the token was refused.
        QTest::addColumn<QString>("by");  // "token" or "name"
        QTest::addColumn<QString>("key"); // the token or the name asked for
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("reason");
        QTest::newRow("by its token") << "token"
                                      << "tok_1" << false << true;
        QTest::newRow("an older record by its name") << "name"
                                                     << "Старая" << false << true;
        // The way to the temporary file is blocked in this row too, so true proves that no write
        // was tried.
        QTest::newRow("no such token: nothing to write") << "token"
                                                         << "tok_9" << true << false;
        QTest::newRow("no such name: nothing to write") << "name"
                                                        << "Другая" << true << false;
        QTest::newRow("a token refused") << "token"
                                         << "bad token" << false << false;
    }
    void a_removal_not_stored_says_why()
    {
        QFETCH(QString, by);
        QFETCH(QString, key);
        QFETCH(bool, stored);
        QFETCH(bool, reason);
        QVERIFY(store::save_galleries({record("A"), Json{{"name", "Старая"}}}));
        const std::string before = test_files::text_of(store_file());
        fs::path tmp = store_file();
        tmp += ".tmp";
        // The folder inside keeps this one from being empty, so a clean-up with a plain fs::remove
        // could not take it away. The last check of the test looks for it.
        fs::create_directories(tmp / "x");
        std::string why;
        const bool removed = by == "token" ? store::remove_gallery_by_token(key.toStdString(), &why)
                                           : store::remove_gallery(key.toStdString(), &why);
        QCOMPARE(removed, stored);
        // The path named is that of the temporary file, where the obstacle really is, and not that
        // of the store. In the other rows the text must remain empty.
        QCOMPARE(why, reason ? "Ошибка файловой системы: на месте файла стоит папка\n" + tmp.string() : std::string());
        QCOMPARE(test_files::text_of(store_file()), before);
        QVERIFY(fs::is_directory(tmp / "x"));
    }

    // An empty optional means the flags could not be stored; 0 would claim that nothing had
    // expired. The record stays without its flag on disk, so a later clean-up can still find it.
    void a_failed_flagging_reports_nothing_counted()
    {
        Json past = record("A");
        past["expires_at"] = "2020-01-01T00:00:00Z";
        QVERIFY(store::put_gallery(past));
        fs::path tmp = store_file();
        tmp += ".tmp";
        fs::create_directories(tmp);
        QCOMPARE(store::cleanup_expired_galleries(), std::optional<int>());
        QVERIFY(!store::get_gallery_by_token("tok_1")->contains("expired"));
    }

    // A deletion finds the gallery's folders and removes its order cache
    // folder only when it is a real folder directly inside the account's
    // "orders_cache": never through a link, never for a token that is not valid.
    void deleted_gallery_folders_data()
    {
        // "found" says that a cache path is returned, "removed" that it is really deleted. They
        // differ for the links and the file: the path is formed from the token, and what stands
        // there is looked at when it is to be removed.
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("layout"); // what stands at orders_cache/<token>
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a real folder goes") << "tokA"
                                            << "folder" << true << true;
        QTest::newRow("a link in its place stays, and what it points at") << "tokL"
                                                                          << "link" << true << false;
        QTest::newRow("orders_cache a link: nothing through it") << "tokR"
                                                                 << "root link" << true << false;
        QTest::newRow("a file in its place stays") << "tokF"
                                                   << "file" << true << false;
        // Joined to orders_cache this name leads to a folder beside it, in the account folder
        // itself, so the file there shows whether the token was used unchecked.
        QTest::newRow("a token that is not valid finds no folder") << "../x"
                                                                   << "folder" << false << false;
        QTest::newRow("no token, no cache folder") << ""
                                                   << "folder" << false << false;
    }
    void deleted_gallery_folders()
    {
        QFETCH(QString, token);
        QFETCH(QString, layout);
        QFETCH(bool, found);
        QFETCH(bool, removed);
        const fs::path account = account_dir("C-1");
        const fs::path root = account / "orders_cache";
        const fs::path outside = _home->path() / "чужое";
        // An empty name would place the file directly in orders_cache. With "none" there is
        // another gallery's folder, which must survive a deletion that has no token.
        const std::string name = token.isEmpty() ? "none" : token.toStdString();
        // The file that must survive unless the folder is removed, wherever it really lies.
        fs::path kept = root / name / "orders.json";
        if (layout == "folder") {
            test_files::put(kept, "{}");
        } else if (layout == "file") {
            // Here the file itself stands under the token's name, so "kept" becomes the path that
            // put returns.
            kept = test_files::put(root / name, "{}");
        } else if (layout == "link") {
            // The real file lies outside the account folder and only a link leads to it. A removal
            // that followed the link would empty a folder the gallery does not own.
            test_files::put(outside / "orders.json", "{}");
            fs::create_directories(root);
            fs::create_symlink(outside, root / name);
            kept = outside / "orders.json";
        } else {
            // The token's folder is a real one this time, but it is reached through a linked
            // orders_cache. Checking the last part of the path alone would not notice that.
            test_files::put(outside / name / "orders.json", "{}");
            fs::create_directories(account);
            fs::create_symlink(outside, root);
            kept = outside / name / "orders.json";
        }
        // Present in each layout, because the thumbnails have to go even when the cache folder is
        // refused.
        test_files::put(account / "thumbs" / "Весна" / "a.jpg");

        // Finding and removing are separate calls, and the paths are checked between them while
        // the folders still stand.
        const store::DeletedGalleryFolders folders = store::deleted_gallery_folders("Весна", token.toStdString());
        QCOMPARE(folders.thumbs, account / "thumbs" / "Весна");
        QCOMPARE(folders.orders_cache.has_value(), found);
        if (found) {
            QCOMPARE(folders.orders_cache_root, root);
            QCOMPARE(*folders.orders_cache, root / name);
        }
        store::remove_deleted_gallery_folders(folders);
        QVERIFY(!fs::exists(account / "thumbs" / "Весна"));
        // "kept" is the real location and not the way through a link, so this shows what became of
        // the data itself.
        QCOMPARE(fs::exists(kept), !removed);
        if (layout == "link" || layout == "root link")
            QVERIFY(fs::is_symlink(layout == "link" ? root / name : root));
    }

    void account_folder_that_cannot_be_made_reaches_the_caller()
    {
        // This works because the home is new and no call has made the galleries folder yet. With a
        // file in its place, the account folder cannot be created below it.
        test_files::put(TempHome::data_dir() / "galleries", "a file where the folder must go");
        // Unlike a failed write, which returns false, a missing place for the store is thrown to
        // the caller, for reading and for writing alike. An empty list here would look as if the
        // account had no galleries.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, store::load_galleries());
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, store::add_gallery(record("A")));
        QVERIFY(!store::add_gallery(Json::object())); // refused before the path is formed
    }
};

QTEST_GUILESS_MAIN(TestGalleriesStore)
#include "test_galleries_store.moc"
