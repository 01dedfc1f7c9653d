/*
 * Pins the exact behaviour of the XML text helpers: escaping, number formatting and parsing, point
 * transforms, tag and element search, and attribute access. Qt Test runs the private slots as test
 * functions, and a slot whose name ends in _data fills the table that its namesake then runs
 * through once per row. The table rows hold QByteArray values, which s() and q() convert to and
 * from the standard strings the helpers use. Nothing is shared between slots, so a row or a slot
 * can be added or removed on its own. Offsets in the expected values are byte offsets, not
 * characters.
 */
#include <QtTest>

#include <cmath>
#include <limits>

#include "idml_generator/xml_text.h"

using namespace idml;

namespace {
// Goes by the stored length, so a NUL inside a row's value reaches the helper instead of ending
// the string.
std::string s(const QByteArray& b)
{
    return b.toStdString();
}
// Copies the viewed bytes by length, so the result does not depend on the view's storage and needs
// no terminating NUL.
QByteArray q(std::string_view v)
{
    return QByteArray(v.data(), static_cast<qsizetype>(v.size()));
}
} // namespace

class TestXmlText final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void xml_attr_escapes_and_drops_what_xml_forbids_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("specials") << QByteArray("a\"b<c>d&e") << QByteArray("a&quot;b&lt;c&gt;d&amp;e");
        // Input is taken as plain text, never as existing markup: the ampersand of an entity is
        // escaped too, so escaping twice changes the result twice.
        QTest::newRow("entity escaped again") << QByteArray("&quot;") << QByteArray("&amp;quot;");
        QTest::newRow("apostrophe tab line breaks") << QByteArray("it's\t\r\n") << QByteArray("it's\t\r\n");
        QTest::newRow("cyrillic") << QByteArray("Группа «Солнышко»") << QByteArray("Группа «Солнышко»");
        // The literal is split because a hex escape takes every hex digit that follows, and
        // "\x07b" would be read as one escape. The explicit length 5 counts a, bell, b, NUL and c;
        // without it QByteArray would stop at the NUL and the "c" would never be tested.
        QTest::newRow("bell and nul dropped") << QByteArray("a\x07"
                                                            "b\0c",
                                                            5)
                                              << QByteArray("abc");
        QTest::newRow("escape and vertical tab dropped") << QByteArray("\x1b[1m\x0bx") << QByteArray("[1mx");
        QTest::newRow("U+FFFE and U+FFFF dropped") << QByteArray("a\xEF\xBF\xBE"
                                                                 "b\xEF\xBF\xBF")
                                                   << QByteArray("ab");
        // ED A0 80 is the three-byte form of U+D800. It has the shape of UTF-8, but surrogates are
        // not characters in XML, so all three bytes must go.
        QTest::newRow("lone surrogate dropped") << QByteArray("a\xED\xA0\x80"
                                                              "b")
                                                << QByteArray("ab");
        // FF can never occur in UTF-8, and C3 opens a two-byte sequence that "b" does not
        // continue. Only the bad bytes are dropped: the "b" after the broken lead byte must
        // survive.
        QTest::newRow("invalid utf-8 dropped") << QByteArray("a\xFF\xC3"
                                                             "b")
                                               << QByteArray("ab");
        // A four-byte sequence, above U+FFFF, is legal in XML and passes through unchanged.
        QTest::newRow("astral kept") << QByteArray("\xF0\x9F\x98\x80") << QByteArray("\xF0\x9F\x98\x80");
        QTest::newRow("C1 kept") << QByteArray("\xC2\x85") << QByteArray("\xC2\x85");
    }
    void xml_attr_escapes_and_drops_what_xml_forbids()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(q(_xml_attr(s(value))), expected);
    }

    void text_escape_keeps_quotes()
    {
        // Unlike the attribute form, element text leaves double quotes alone, but it still drops
        // forbidden control characters such as the trailing 01.
        QCOMPARE(xml_escape_text("a<b>&\"c\"\x01"), std::string("a&lt;b&gt;&amp;\"c\""));
        QCOMPARE(xml_clean("x\x02y"), std::string("xy"));
    }

    void fmt_num_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("whole") << 12.0 << QByteArray("12");
        QTest::newRow("negative half") << -2.5 << QByteArray("-2.5");
        // Fractions are rounded to ten decimal places.
        QTest::newRow("third") << 1.0 / 3 << QByteArray("0.3333333333");
        QTest::newRow("minus third") << -1.0 / 3 << QByteArray("-0.3333333333");
        // The sum is really 0.30000000000000004; rounding to ten places and trimming the zeros
        // leaves 0.3.
        QTest::newRow("point one plus point two") << 0.1 + 0.2 << QByteArray("0.3");
        QTest::newRow("cos 90 residue") << 6.1e-17 << QByteArray("0");
        // Magnitudes under 1e-9 collapse to a plain 0, which also clears the residue of
        // trigonometry in the row above.
        QTest::newRow("below 1e-9") << 5e-10 << QByteArray("0");
        QTest::newRow("negative zero") << -0.0 << QByteArray("0");
        // The cut-off is exclusive: 1e-9 itself is kept, and it is small enough to be written with
        // an exponent.
        QTest::newRow("exactly 1e-9") << 1e-9 << QByteArray("1e-09");
        QTest::newRow("1.5e-9") << 1.5e-9 << QByteArray("1.5e-09");
        QTest::newRow("1e-5") << 0.00001 << QByteArray("1e-05");
        // The smallest power of ten written without an exponent; 1e-05 in the row above still has
        // one.
        QTest::newRow("1e-4") << 0.0001 << QByteArray("0.0001");
        QTest::newRow("ten places") << 0.00012345678 << QByteArray("0.0001234568");
        // The ".0" marks a value that became whole only by rounding. An input that is whole from
        // the start, such as 12.0, is written without it.
        QTest::newRow("whole after rounding") << 2.00000000001 << QByteArray("2.0");
        QTest::newRow("minus two after rounding") << -1.99999999999 << QByteArray("-2.0");
        QTest::newRow("1e20") << 1e20 << QByteArray("100000000000000000000");
        // The nearest double to 1e23 is slightly below it, and whole numbers are written with all
        // their exact digits, not the shortest form.
        QTest::newRow("1e23 exact digits") << 1e23 << QByteArray("99999999999999991611392");
        // 1/2048 is exactly 0.00048828125, so the eleventh place is a true tie. The even digit 2
        // stays; rounding half up would give 0.0004882813.
        QTest::newRow("tie to even") << 1.0 / 2048 << QByteArray("0.0004882812");
        QTest::newRow("page half") << 287.7165 << QByteArray("287.7165");
        QTest::newRow("turned frame") << 38.39745962155614 << QByteArray("38.3974596216");
    }
    void fmt_num()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(q(_fmt_num(value)), expected);
    }

    void fmt_num_reads_text_and_refuses_non_numbers()
    {
        QCOMPARE(_fmt_num(std::string_view("12.50")), std::string("12.5"));
        QCOMPARE(_fmt_num(std::string_view(" -3 ")), std::string("-3"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _fmt_num(std::string_view("abc")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _fmt_num(std::string_view("")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _fmt_num(std::numeric_limits<double>::quiet_NaN()));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _fmt_num(std::numeric_limits<double>::infinity()));
        // "-inf" can be read as a number, so this checks that the refusal of non-finite values
        // covers the text form as well.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _fmt_num(std::string_view("-inf")));
    }

    void floats_data()
    {
        QTest::addColumn<QByteArray>("text");
        // False means the whole text is refused, which differs from an accepted text that holds no
        // numbers.
        QTest::addColumn<bool>("present");
        QTest::addColumn<QList<double>>("numbers");
        QTest::newRow("six numbers") << QByteArray("1 0 0 1 -575.433 -287.7165") << true
                                     << QList<double>{1, 0, 0, 1, -575.433, -287.7165};
        // Blank text is valid and gives an empty list, not a missing one.
        QTest::newRow("blank only") << QByteArray(" \t\n ") << true << QList<double>{};
        QTest::newRow("empty") << QByteArray() << true << QList<double>{};
        // One unreadable word discards the whole list; the numbers before it are not returned.
        QTest::newRow("word among numbers") << QByteArray("1 0 x 1") << false << QList<double>{};
        QTest::newRow("commas") << QByteArray("1,2") << false << QList<double>{};
        QTest::newRow("exponent form") << QByteArray("6.123233995736766e-17 1E3") << true
                                       << QList<double>{6.123233995736766e-17, 1000};
        // A single underscore between digits is skipped, in the fraction too: 2.5_5 reads as 2.55.
        // Two in a row are refused, as the next row shows.
        QTest::newRow("underscores") << QByteArray("1_000 2.5_5") << true << QList<double>{1000, 2.55};
        QTest::newRow("double underscore") << QByteArray("1__0") << false << QList<double>{};
        QTest::newRow("points") << QByteArray(".5 5. +3 -0") << true << QList<double>{0.5, 5, 3, -0.0};
        QTest::newRow("lone point") << QByteArray(".") << false << QList<double>{};
        QTest::newRow("tabs and line breaks") << QByteArray("1\t2\r\n3") << true << QList<double>{1, 2, 3};
        // C2 A0 is U+00A0, so splitting follows Unicode white space and not just ASCII. The
        // literal is broken before "2" because that is a hex digit too.
        QTest::newRow("no-break space separates") << QByteArray("1\xC2\xA0"
                                                                "2")
                                                  << true << QList<double>{1, 2};
    }
    void floats()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, present);
        QFETCH(QList<double>, numbers);
        auto got = _floats(s(text));
        // On a mismatch QCOMPARE leaves the function, so the dereference below is reached only
        // when a list is there.
        QCOMPARE(got.has_value(), present);
        if (present)
            QCOMPARE(QList<double>(got->begin(), got->end()), numbers);
    }

    void floats_reads_the_special_words()
    {
        // These words are checked apart from the table because NaN never equals itself, so a row's
        // comparison would fail. The list parser accepts them although _fmt_num refuses to write
        // such values.
        auto v = _floats("inf -Infinity nan");
        QVERIFY(v && v->size() == 3);
        QVERIFY(std::isinf((*v)[0]) && (*v)[0] > 0);
        QVERIFY(std::isinf((*v)[1]) && (*v)[1] < 0);
        QVERIFY(std::isnan((*v)[2]));
    }

    void apply_maps_points_and_checks_the_count()
    {
        QCOMPARE(_apply({10, 20}, Transform{1, 0, 0, 1, 5, -5}), (Point{15, 15}));
        // A quarter turn fixes the order of the six numbers a, b, c, d, tx, ty: x = 0*10 + (-1)*20
        // = -20 and y = 1*10 + 0*20 = 10. Swapping b and c would give (20, -10). The parentheses
        // around Point keep the comma in its braces from splitting the macro's arguments.
        QCOMPARE(_apply({10, 20}, Transform{0, 1, -1, 0, 0, 0}), (Point{-20, 10}));
        std::vector<double> five{1, 0, 0, 1, 0};
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _apply({0, 0}, five));
    }

    void find_tag_end_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("expected");
        // The search starts at 5, just after "<Page". The ">" is at 14 and the result is one past
        // it, 15.
        QTest::newRow("plain") << QByteArray("<Page Name=\"1\">x") << 5 << 15;
        QTest::newRow("> in double quotes") << QByteArray("<Page A=\"a>b\">") << 5 << 14;
        // Only double quotes shield a ">". Here the one at 10 ends the tag even though it stands
        // inside single quotes, giving 11.
        QTest::newRow("> in single quotes ends") << QByteArray("<Page A='a>b'>") << 5 << 11;
        QTest::newRow("no >") << QByteArray("<Page A=\"1\"") << 5 << -1;
        // The quote never closes, so the ">" counts as part of the value and no end is found.
        QTest::newRow("unclosed quote") << QByteArray("<Page A=\"1>") << 5 << -1;
    }
    void find_tag_end()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, start);
        QFETCH(int, expected);
        QCOMPARE(_find_tag_end(s(text), static_cast<std::size_t>(start)), static_cast<std::ptrdiff_t>(expected));
    }

    void element_range_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QByteArray>("inner");
        // "<PageItem/>" takes bytes 0 to 10 and must not match "Page". The element then starts at
        // 11, and 15 bytes of opening tag, 2 of content and 7 of closing tag end it at 35.
        QTest::newRow("longer name skipped")
            << QByteArray("<PageItem/><Page Name=\"1\">in</Page>") << QByteArray("Page") << true << 11 << 35
            << QByteArray("<Page Name=\"1\">") << QByteArray("in");
        QTest::newRow("self-closing") << QByteArray("x<Page Name=\"2\" />y") << QByteArray("Page") << true << 1 << 18
                                      << QByteArray("<Page Name=\"2\" />") << QByteArray();
        // The self-closing inner Group must not add a level, or the final closing tag would be
        // used up one level too deep and no range found.
        const QByteArray nested = "<Group a=\"1\"><Group/><Group>t</Group></Group>tail";
        QTest::newRow("nesting") << nested << QByteArray("Group") << true << 0 << 45 << QByteArray("<Group a=\"1\">")
                                 << QByteArray("<Group/><Group>t</Group>");
        QTest::newRow("missing close") << QByteArray("<Page>abc") << QByteArray("Page") << false << 0 << 0
                                       << QByteArray() << QByteArray();
        // A closing tag is recognised only when ">" follows the name directly.
        QTest::newRow("blank before >") << QByteArray("<Page>abc</Page >") << QByteArray("Page") << false << 0 << 0
                                        << QByteArray() << QByteArray();
        // The single closing tag belongs to the inner Page, which leaves the outer one open. The
        // search does not fall back to the complete inner element.
        QTest::newRow("unclosed holding a complete nested") << QByteArray("<Page><Page>x</Page>") << QByteArray("Page")
                                                            << false << 0 << 0 << QByteArray() << QByteArray();
        QTest::newRow("prefixed") << QByteArray("<idPkg:Spread x=\"1\"><Spread/></idPkg:Spread>")
                                  << QByteArray("idPkg:Spread") << true << 0 << 44
                                  << QByteArray("<idPkg:Spread x=\"1\">") << QByteArray("<Spread/>");
        QTest::newRow("Spread never matches idPkg:Spread")
            << QByteArray("<idPkg:Spread>a</idPkg:Spread>") << QByteArray("Spread") << false << 0 << 0 << QByteArray()
            << QByteArray();
        QTest::newRow("opening tag without >")
            << QByteArray("<Page Name=\"1\"") << QByteArray("Page") << false << 0 << 0 << QByteArray() << QByteArray();
        // The open quote swallows the rest of the text, closing tag included, so the nested tag
        // never ends and the outer element fails with it.
        QTest::newRow("nested opening without >") << QByteArray("<Page><Page a=\"x</Page>") << QByteArray("Page")
                                                  << false << 0 << 0 << QByteArray() << QByteArray();
    }
    void element_range()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, tag);
        QFETCH(bool, found);
        const std::string t = s(text);
        auto r = _find_element_range(t, s(tag), 0);
        QCOMPARE(r.has_value(), found);
        // In the rows that find nothing the remaining columns are only fillers, so they are not
        // compared.
        if (!found)
            return;
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QByteArray, open);
        QFETCH(QByteArray, inner);
        QCOMPARE(r->start_open, static_cast<std::size_t>(start));
        QCOMPARE(r->end_after_close, static_cast<std::size_t>(end));
        QCOMPARE(q(r->open_tag), open);
        QCOMPARE(q(r->inner), inner);
    }

    void element_range_starts_at_the_given_position()
    {
        const std::string t = "<Page Name=\"1\"/><Page Name=\"2\"/>";
        // Position 1 is already past the first "<", so that tag cannot match and the second one,
        // at 16, is the result.
        auto r = _find_element_range(t, "Page", 1);
        QVERIFY(r);
        QCOMPARE(r->start_open, std::size_t(16));
    }

    void iterator_skips_same_named_nesting_only()
    {
        // "b" is reported because its parent has another name. "d" is not, because the walk
        // resumes after the end of "c".
        const std::string t = "<Rectangle Self=\"a\"/>"
                              "<Group><Rectangle Self=\"b\"/></Group>"
                              "<Rectangle Self=\"c\"><Rectangle Self=\"d\"/></Rectangle>";
        QStringList selves;
        for (const ElementRange& r : _iter_elements(t, "Rectangle"))
            selves << QString::fromStdString(std::string(find_attr(r.open_tag, "Self")->value));
        QCOMPARE(selves, (QStringList{"a", "b", "c"}));
    }

    void iterator_ends_at_an_unclosed_element()
    {
        // The second Oval is never closed, which ends the walk there; the two complete ones inside
        // it are not reported.
        const std::string t = "<Oval/><Oval><Oval/>  <Oval/>";
        auto seq = _iter_elements(t, "Oval");
        auto first = seq.next();
        QVERIFY(first);
        QCOMPARE(first->start_open, std::size_t(0));
        QVERIFY(!seq.next());
        // Asking again after the end must still give nothing, rather than restart or step past the
        // broken element.
        QVERIFY(!seq.next());
    }

    void iterator_is_linear_over_deep_nesting()
    {
        // 20,000 nested groups: a quadratic search would take minutes.
        std::string t;
        for (int i = 0; i < 20000; ++i)
            t += "<Group>";
        for (int i = 0; i < 20000; ++i)
            t += "</Group>";
        QElapsedTimer timer;
        // Started after the text is built, so that only the search is timed.
        timer.start();
        auto r = _find_element_range(t, "Group", 0);
        QVERIFY(r);
        // The outermost element matches only with the very last closing tag, which proves that the
        // walk crossed all the levels.
        QCOMPARE(r->end_after_close, t.size());
        QVERIFY2(timer.elapsed() < 2000, "nesting walk is not linear");
    }

    void attribute_patterns_need_a_word_boundary()
    {
        const std::string tag = "<Page AppliedName=\"x\" Name=\" 3 \" Name=\"4\">";
        auto m = find_attr(tag, "Name");
        QVERIFY(m);
        // The "Name" inside "AppliedName" is passed over and the first whole match wins; its
        // blanks are kept, since trimming is left to parse_int_text.
        QCOMPARE(q(m->value), QByteArray(" 3 "));
        // Only the first match is rewritten; the later Name="4" stays. A tag without the attribute
        // comes back unchanged, and nothing is added to it.
        QCOMPARE(replace_attr(tag, "Name", "9"), std::string("<Page AppliedName=\"x\" Name=\"9\" Name=\"4\">"));
        QCOMPARE(replace_attr("<Page/>", "Name", "9"), std::string("<Page/>"));
        // With the last argument true, an empty value counts as no match.
        QVERIFY(!find_attr("<a Src=\"\"/>", "Src", 0, true));
        QCOMPARE(parse_int_text(" 3 "), std::optional<std::int64_t>(3));
        QCOMPARE(parse_int_text("-12"), std::optional<std::int64_t>(-12));
        QVERIFY(!parse_int_text("1.5"));
        QVERIFY(!parse_int_text("1a"));
        QVERIFY(!parse_int_text(""));
        // Twenty nines exceed the 64-bit range, so the result is empty rather than a clamped or
        // wrapped number.
        QVERIFY(!parse_int_text("99999999999999999999"));
    }

    void anchor_values_follow_the_greedy_pattern()
    {
        // Only the first and last points count. The others have a longer tag name, no Anchor, or
        // an empty one, and the last shows that a line break may separate name and attribute.
        const std::string inner = "<PathPointType Anchor=\"1 2\" LeftDirection=\"1 2\" />"
                                  "<PathPointTypeX Anchor=\"9 9\"/>"
                                  "<PathPointType LeftDirection=\"0 0\"/>"
                                  "<PathPointType Anchor=\"\"/>"
                                  "<PathPointType\nAnchor=\"3 4\"/>";
        auto values = anchor_values(inner);
        QCOMPARE(values.size(), std::size_t(2));
        QCOMPARE(q(values[0]), QByteArray("1 2"));
        QCOMPARE(q(values[1]), QByteArray("3 4"));
        // The second argument caps how many values are collected.
        QCOMPARE(anchor_values(inner, 1).size(), std::size_t(1));
        // An empty text (a view with no data behind it) has none.
        QVERIFY(anchor_values(std::string_view()).empty());
        QCOMPARE(find_open_tag(std::string_view(), "Spread", 0), std::string_view::npos);
    }

    void strip_removes_unicode_space()
    {
        // Covers two-byte and three-byte spaces, U+00A0 and U+3000, whose bytes must be removed
        // whole without cutting into the Cyrillic letters beside them.
        QCOMPARE(strip_unicode_space("\xC2\xA0 слово\t\xE3\x80\x80"), std::string_view("слово"));
        QCOMPARE(strip_unicode_space(" \n "), std::string_view());
    }
};

// Makes a main with a QCoreApplication and no display. The moc output is included after it because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestXmlText)
#include "test_xml_text.moc"
