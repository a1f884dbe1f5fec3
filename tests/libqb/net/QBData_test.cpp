/*
 * Pins the text form of QBData, which is a first line, name:value lines and an empty line, and the
 * way back through deserialize. Names are folded to lower case and written in sorted order, and
 * bytes that would break a line are escaped with a backslash. deserialize returns the length of
 * one complete head, or 0 while the head is unfinished, and callers use that number to step
 * through a buffer. The last test edits sample heads at random and checks that reading, writing
 * and reading again gives an equal object.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QBData.h"

namespace {

using Strings = std::vector<std::string>;

// Each call fills a new object, so nothing from an earlier parse can show through. With addMode
// false a repeated name keeps its last value; with true all its values are kept.
QBData parseWire(const std::string& wire, bool addMode = false, size_t* consumed = nullptr) {
    QBData data;
    size_t n = data.deserialize(wire, addMode);
    if (consumed != nullptr) {
        *consumed = n;
    }
    return data;
}

TEST(QBDataTest, SerializesSortedLowerCaseNames) {
    QBData data("DOWNLOAD");
    data.setValue("URL", "a/b");
    data.setValue("CustomerID", 12);
    EXPECT_EQ(data.serialize(), "DOWNLOAD\r\ncustomerid:12\r\nurl:a/b\r\n\r\n");

    QBData http("GET / HTTP/1.1");
    http.setValue("User-Agent", "t");
    http.setValue("Host", "h");
    http.setValue("Content-Length", 5);
    EXPECT_EQ(http.serialize(), "GET / HTTP/1.1\r\ncontent-length:5\r\nhost:h\r\nuser-agent:t\r\n\r\n");
    EXPECT_EQ(http.getValue("CONTENT-LENGTH"), "5");
    EXPECT_EQ(http.getInt("Content-length"), 5);

    // Plain byte order of the folded names: "_" (0x5F) before the letters, a prefix before
    // the longer name, bytes above 127 last.
    QBData order("M");
    order.setValue("\xC3\xA9", "3");
    order.setValue("Zeta", "2");
    order.setValue("_x", "1");
    order.setValue("ab", "0");
    order.setValue("a", "0");
    EXPECT_EQ(order.serialize(), "M\r\n_x:1\r\na:0\r\nab:0\r\nzeta:2\r\n\xC3\xA9:3\r\n\r\n");

    // An object with nothing set still writes its empty first line and the closing empty line,
    // four bytes that parse back to an empty object.
    EXPECT_EQ(QBData().serialize(), "\r\n\r\n");
}

TEST(QBDataTest, RoundTripsEscapedTexts) {
    QBData data("  QBP/1.0 CMD\twith tab  ");
    data.setValue("a:b", "c");
    data.setValue("Multi", "x\r\ny");
    data.setValue("slash\\name", "back\\slash\\");
    data.setValue("colons", "http://host:80/x");
    data.setValue("empty", "");
    data.setValue("   ", "blank name");
    const std::string wire = data.serialize();
    // The first unescaped colon splits a line, so a colon in a name needs a backslash, while those
    // in a value can stay as they are.
    EXPECT_NE(wire.find("\r\na\\:b:c\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nmulti:x\\r\\ny\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\ncolons:http://host:80/x\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\r\n\r\n"), wire.size() - 4);  // nothing ends the head early

    size_t consumed = 0;
    QBData back = parseWire(wire, false, &consumed);
    EXPECT_EQ(consumed, wire.size());
    EXPECT_EQ(back.getMethod(), "QBP/1.0 CMD\twith tab");
    EXPECT_EQ(back.getValue("A:B"), "c");
    EXPECT_EQ(back.getValue("multi"), "x\r\ny");
    EXPECT_EQ(back.getValue("slash\\name"), "back\\slash\\");
    EXPECT_EQ(back.getValue("colons"), "http://host:80/x");
    // A name with an empty value is still there: hasKey sees it, hasValue does not.
    EXPECT_TRUE(back.hasKey("empty"));
    EXPECT_FALSE(back.hasValue("empty"));
    EXPECT_EQ(back.getValue(""), "blank name");  // the blank name was trimmed on the wire
    // Writing the parsed object gives the same bytes again, although the blank name and the first
    // line were trimmed on the way.
    EXPECT_EQ(back.serialize(), wire);
}

TEST(QBDataTest, ReadsHeaderLines) {
    struct Case {
        const char* line;
        bool present;
        const char* name;
        const char* value;
    };
    // A backslash at the end of a line has nothing to escape. As the value in "x:\" it stands for
    // itself, while the line "tail\" has no colon and is dropped like other lines without one.
    const Case cases[] = {
        {" Name :  v  ", true, "name", "v"},
        {":x", true, "", "x"},
        {"no colon here", false, "", ""},
        {"x:a\\b", true, "x", "ab"},  // a backslash escapes the next byte
        {"k\\:ey:v:w", true, "k:ey", "v:w"},
        {"k\\\\:v", true, "k\\", "v"},  // an escaped backslash does not hide the colon
        {"tail\\", false, "", ""},
        {"x:\\", true, "x", "\\"},
        {"LF\nIn:Name", true, "lf\nin", "Name"},  // a lone LF is an ordinary byte
        {"t:\\ttab\\t", true, "t", "tab"},        // unescaped, then trimmed
    };
    for (const Case& c : cases) {
        // PrintToString shows control bytes as escapes, which keeps the row with a line feed
        // readable in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        QBData data = parseWire(std::string("M\r\n") + c.line + "\r\n\r\n");
        EXPECT_EQ(data.getMethod(), "M");
        EXPECT_EQ(data.hasKey(c.name), c.present);
        if (c.present) {
            EXPECT_EQ(data.getValue(c.name), c.value);
        } else {
            EXPECT_EQ(data.serialize(), "M\r\n\r\n");
        }
    }
}

TEST(QBDataTest, IncrementalHeadsAndBackToBackMessages) {
    // Starts at a value no call here returns, so the check shows that the result was really
    // written.
    size_t consumed = 99;
    QBData data = parseWire("\r\n\r\n", false, &consumed);
    EXPECT_EQ(consumed, 4u);
    EXPECT_TRUE(data.isEmpty());

    const std::string full = "STATUS\r\nHost:h\r\n\r\n";
    // Tries each cut from nothing up to one missing byte. An unfinished head returns 0 and also
    // empties the object, so callers must keep the bytes and parse again from the start.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        QBData partial("stale");
        partial.setValue("stale", "1");
        EXPECT_EQ(partial.deserialize(full.substr(0, cut), false), 0u) << cut;
        EXPECT_TRUE(partial.isEmpty()) << cut;
    }
    data = parseWire(full, false, &consumed);
    EXPECT_EQ(consumed, full.size());
    EXPECT_EQ(data.getValue("host"), "h");

    const std::string second = "NEXT\r\na:2\r\n\r\n";
    // The buffer holds 18 + 13 + 4 bytes. The first parse consumes 18 and sees nothing of the
    // second message; after the erase the next one consumes 13 and leaves "body" to the caller.
    std::string buffer = full + second + "body";
    data = parseWire(buffer, false, &consumed);
    EXPECT_EQ(consumed, full.size());
    EXPECT_EQ(data.getMethod(), "STATUS");
    EXPECT_FALSE(data.hasKey("a"));
    buffer.erase(0, consumed);
    data = parseWire(buffer, false, &consumed);
    EXPECT_EQ(consumed, second.size());
    EXPECT_EQ(data.getMethod(), "NEXT");
    EXPECT_EQ(data.getInt("a"), 2);
    EXPECT_EQ(buffer.substr(consumed), "body");
}

TEST(QBDataTest, SetAndAddModes) {
    const std::string wire = "HTTP/1.1 200 OK\r\nSet-Cookie:1\r\nset-cookie:2\r\nA:x\r\n\r\n";
    QBData set = parseWire(wire, false);
    EXPECT_EQ(set.getValue("set-cookie"), "2");
    EXPECT_EQ(set.serialize(), "HTTP/1.1 200 OK\r\na:x\r\nset-cookie:2\r\n\r\n");

    QBData add = parseWire(wire, true);
    // getValue returns the first of several values, so the two modes give different answers for
    // the same wire text.
    EXPECT_EQ(add.getValue("SET-COOKIE"), "1");
    EXPECT_EQ(add.serialize(), "HTTP/1.1 200 OK\r\na:x\r\nset-cookie:1\r\nset-cookie:2\r\n\r\n");

    add.addValue("Set-Cookie", "3");
    EXPECT_EQ(add.getValues("SET-COOKIE"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(set.getValues("set-cookie"), std::vector<std::string>{"2"});
    EXPECT_TRUE(add.getValues("absent").empty());
    // setValue replaces what the name held, where addValue above appended to it.
    add.setValue("A", "y");
    EXPECT_EQ(add.serialize(),
              "HTTP/1.1 200 OK\r\na:y\r\nset-cookie:1\r\nset-cookie:2\r\nset-cookie:3\r\n\r\n");
    // Removes all values of the name, whatever case it is given in.
    add.removeValue("SET-cookie");
    EXPECT_FALSE(add.hasKey("set-cookie"));
    EXPECT_EQ(add.getValue("set-cookie"), "");

    QBData copy(add);
    copy.setValue("a", "z");
    EXPECT_EQ(add.getValue("a"), "y");
    EXPECT_EQ(copy.getMethod(), "HTTP/1.1 200 OK");
}

TEST(QBDataTest, TypedValues) {
    QBData data("M");
    // The number does not fit in 32 bits, so a setter or getter that narrowed it would show here.
    data.setValue("big", int64_t{-9000000000});
    EXPECT_EQ(data.getValue("big"), "-9000000000");
    EXPECT_EQ(data.getInt64("big"), -9000000000);

    // True is the word "true" in any case or a number other than zero, with leading blanks
    // skipped; "yes" is neither.
    const std::pair<const char*, bool> bools[] = {{"TRUE", true}, {"true", true}, {"7", true}, {" -1", true},
                                                  {"yes", false}, {"0", false},   {"", false}};
    for (const auto& [value, expected] : bools) {
        data.setValue("flag", value);
        EXPECT_EQ(data.getBool("flag"), expected) << value;
    }
    EXPECT_FALSE(data.getBool("absent"));
    EXPECT_EQ(data.getInt("absent"), 0);

    data.setValue("n", "  42 apples");
    EXPECT_EQ(data.getInt("n"), 42);
    EXPECT_FALSE(data.isEmpty());
    EXPECT_FALSE(QBData("x").isEmpty());
    // One header is enough to make an object non-empty, even with no first line and an empty
    // value.
    QBData headersOnly;
    headersOnly.setValue("k", "");
    EXPECT_FALSE(headersOnly.isEmpty());
}

TEST(QBDataTest, ListValuesSurviveTheWire) {
    QBData data("DELETERESUMELINKS");
    data.setValue("resumeFileNames", "a, b");
    EXPECT_FALSE(data.addListValue("resumeFileNames", "b"));
    EXPECT_EQ(data.getValue("resumefilenames"), "a, b");
    // The comma inside the item gets a backslash, because a bare one would split it into two items
    // when the list is read.
    EXPECT_TRUE(data.addListValue("resumeFileNames", "c,d"));
    EXPECT_EQ(data.getValue("resumefilenames"), "a, b, c\\,d");
    EXPECT_FALSE(data.addListValue("resumeFileNames", " a "));  // read back it would equal "a"
    EXPECT_FALSE(data.addListValue("resumeFileNames", "  "));   // it would not come back at all

    Strings list;
    EXPECT_TRUE(data.getListValue("RESUMEFILENAMES", list));
    EXPECT_EQ(list, (Strings{"a", "b", "c,d"}));

    // Two layers of escaping meet here: the list protects the comma inside an item, and the wire
    // form then escapes the resulting text. Reading has to undo them in the opposite order for
    // these names to come back unchanged.
    const Strings files = {"C:\\dir\\f,1.bin", "tab\there", "line\r\nbreak", "x"};
    data.setListValue("files", files);
    QBData back = parseWire(data.serialize());
    EXPECT_TRUE(back.getListValue("files", list));
    EXPECT_EQ(list, files);
    EXPECT_TRUE(back.getListValue("resumefilenames", list));
    EXPECT_EQ(list, (Strings{"a", "b", "c,d"}));

    // A missing name empties the output list, so items from the previous call do not linger.
    EXPECT_FALSE(back.getListValue("absent", list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(back.addListValue("absent", "first"));
    EXPECT_EQ(back.getValue("absent"), "first");
}

// Peers and servers send these heads: whatever arrives, parsing stays inside the buffer,
// consumes a head only up to its empty line, and what it read serializes and parses again
// to the same message.
TEST(QBDataTest, HostileInputIsParsedSafely) {
    const std::string seeds[] = {
        "QBP/1.0 LOGIN\r\nuser:a\\:b\r\nlist:x\\, y, z\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a\r\n\r\nhello",
        "\\\r\n\\:\\\r\n:\r\n\\\\\\\r\n\r\n",
    };
    const char alphabet[] = {'\r', '\n', ':', '\\', '\t', ' ', 'a', 'Z', ',', '\0', '\xff', 'n'};
    // The standard fixes the sequence of mt19937 for a given seed, so a failing round can be
    // repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 4000; ++round) {
        std::string wire = seeds[round % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && !wire.empty(); ++e) {
            // The position may equal the size, which lets an insert append. Erasing and
            // overwriting need a byte at that place, so they do nothing there.
            size_t at = random() % (wire.size() + 1);
            char c = alphabet[random() % sizeof alphabet];
            switch (random() % 3) {
                case 0:
                    wire.insert(at, 1, c);
                    break;
                case 1:
                    if (at < wire.size()) {
                        wire.erase(at, 1);
                    }
                    break;
                default:
                    if (at < wire.size()) {
                        wire[at] = c;
                    }
                    break;
            }
        }
        // A heap copy of exactly the right size lets the sanitizer see any read past its end.
        const std::string exact(wire.begin(), wire.end());
        for (bool addMode : {false, true}) {
            QBData data;
            size_t consumed = data.deserialize(exact, addMode);
            size_t headEnd = exact.find("\r\n\r\n");
            // The expected length includes the four bytes of the empty line, and without one
            // nothing may be consumed.
            ASSERT_EQ(consumed, headEnd == std::string::npos ? 0 : headEnd + 4)
                << testing::PrintToString(exact);
            if (consumed == 0) {
                ASSERT_TRUE(data.isEmpty());
                continue;
            }
            const std::string again = data.serialize();
            QBData reparsed;
            // Written heads must be consumed whole. The same addMode is used again, since set mode
            // would fold repeated names into one. Objects are compared rather than bytes, because
            // the input may differ in case, order and blanks.
            ASSERT_EQ(reparsed.deserialize(again, addMode), again.size()) << testing::PrintToString(exact);
            ASSERT_EQ(reparsed, data) << testing::PrintToString(exact);
        }
    }
}

}  // namespace
