// The positioned accessors, over real files and over streams whose seek, write or flush fails.

#include "file_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_run.h"
#include "stand_in_front.h"
#include "support.h"

namespace
{

// A real temporary file opened for update, as the tool opens its target.
struct update_file {
    std::FILE *stream;
    explicit update_file(const std::string &content) : stream(std::tmpfile())
    {
        std::fwrite(content.data(), 1, content.size(), stream);
        std::fflush(stream);
    }
    ~update_file() { std::fclose(stream); }
    update_file(const update_file &) = delete;
    update_file &operator=(const update_file &) = delete;
    std::string content() const
    {
        std::fflush(stream);
        std::fseek(stream, 0, SEEK_END);
        std::string s(static_cast<std::size_t>(std::ftell(stream)), '\0');
        std::fseek(stream, 0, SEEK_SET);
        EXPECT_EQ(std::fread(s.data(), 1, s.size(), stream), s.size());
        return s;
    }
};

// A stream over a byte string whose device can be made to refuse seeks, writes or flushes; it
// records every write the C library passes down.
struct faulty_device {
    explicit faulty_device(std::string content) : data(std::move(content)) {}
    std::string data;
    long position = 0;
    bool fail_seek = false;
    bool fail_write = false;
    long accesses = 0;     // reads and positionings passed down
    long read_budget = -1; // accesses after which every read fails; -1 for none
    std::vector<std::pair<long, std::string>> writes;
};

ssize_t device_read(void *cookie, char *buf, size_t size)
{
    auto *d = static_cast<faulty_device *>(cookie);
    if (d->read_budget >= 0 && ++d->accesses > d->read_budget) {
        errno = EIO;
        return -1;
    }
    const auto at = static_cast<std::size_t>(d->position);
    const std::size_t n = at >= d->data.size() ? 0 : std::min(size, d->data.size() - at);
    std::memcpy(buf, d->data.data() + at, n);
    d->position += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

ssize_t device_write(void *cookie, const char *buf, size_t size)
{
    auto *d = static_cast<faulty_device *>(cookie);
    if (d->fail_write) {
        errno = EIO;
        return -1;
    }
    d->writes.emplace_back(d->position, std::string(buf, size));
    d->data.replace(static_cast<std::size_t>(d->position), size, buf, size);
    d->position += static_cast<long>(size);
    return static_cast<ssize_t>(size);
}

int device_seek(void *cookie, off64_t *offset, int whence)
{
    auto *d = static_cast<faulty_device *>(cookie);
    ++d->accesses;
    if (d->fail_seek) {
        errno = EIO;
        return -1;
    }
    if (whence == SEEK_SET)
        d->position = *offset;
    else if (whence == SEEK_CUR)
        d->position += *offset;
    else
        d->position = static_cast<long>(d->data.size()) + *offset;
    *offset = d->position;
    return 0;
}

std::FILE *open_device(faulty_device &d)
{
    return fopencookie(&d, "rb+",
                       cookie_io_functions_t{device_read, device_write, device_seek, nullptr});
}

// The stand-in's walk over a stream, for the accessors' calls in one expression.
struct on {
    walk_context walk;
    explicit on(std::FILE *stream) : walk(stand_in_walk(stream)) {}
    operator walk_context &() { return walk; }
};

template <typename F> reported_failure failure_of(F &&f)
{
    try {
        f();
    } catch (const reported_failure &r) {
        return r;
    }
    ADD_FAILURE() << "no failure was reported";
    return {"", 0};
}

template <typename F> reported_failure failure_of_or_none(F &&f)
{
    try {
        f();
    } catch (const reported_failure &r) {
        return r;
    }
    return {"", 0};
}

// Chunk identifiers and lengths are big-endian and signed; bytes come back as 0 to 255. A read
// needs all its bytes before the end of the file.
TEST(Accessors, ReadBigEndianSignedValuesAndBytesUpToTheEnd)
{
    const struct {
        const char *bytes;
        std::int32_t value;
    } cases[] = {
        {"FORM", 0x464F524D},
        {"\x00\x00\x00\x0A", 10},
        {"\xFF\xFF\xFF\xF8", -8},
        {"\x80\x00\x00\x00", INT32_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        update_file f("AT&" + std::string(c.bytes, 4));
        EXPECT_EQ(read_be32_at(on(f.stream), 3), c.value);
        const reported_failure r = failure_of([&] { read_be32_at(on(f.stream), 4); });
        EXPECT_EQ(r.message, "Premature end of file");
        EXPECT_EQ(r.error, 0);
    }
    update_file f("\x7F\x80\xFF");
    EXPECT_EQ(read_byte_at(on(f.stream), 0), 127);
    EXPECT_EQ(read_byte_at(on(f.stream), 1), 128);
    EXPECT_EQ(read_byte_at(on(f.stream), 2), 255);
    const reported_failure r = failure_of([&] { read_byte_at(on(f.stream), 3); });
    EXPECT_EQ(r.message, "Cannot read");
}

TEST(Accessors, ReportAFailedSeekInsteadOfUsingTheWrongPlace)
{
    const struct {
        const char *name;
        void (*access)(std::FILE *);
    } cases[] = {
        {"read_be32_at", [](std::FILE *s) { read_be32_at(on(s), 4); }},
        {"read_byte_at", [](std::FILE *s) { read_byte_at(on(s), 1); }},
        {"write_le16_at", [](std::FILE *s) { write_le16_at(on(s), 6, 300); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        faulty_device d("AT&TFORM\0\0");
        std::FILE *stream = open_device(d);
        d.fail_seek = true;
        const reported_failure r = failure_of([&] { c.access(stream); });
        EXPECT_EQ(r.message, "Cannot seek");
        EXPECT_EQ(r.error, EIO);
        EXPECT_TRUE(d.writes.empty());
        std::fclose(stream);
    }
}

TEST(Accessors, ReportNoErrorNumberLeftBehindByEarlierCalls)
{
    // Each read fails at the end of "AT&T", either after positioning or where the previous read
    // ended, which needs no positioning.
    const struct {
        const char *name;
        bool read_first; // a read of the first four bytes leaves the stream at the end
        const char *expected;
        void (*access)(std::FILE *);
    } cases[] = {
        {"read_be32_at, positioned", false, "Premature end of file",
         [](std::FILE *s) { read_be32_at(on(s), 2); }},
        {"read_byte_at, positioned", false, "Cannot read",
         [](std::FILE *s) { read_byte_at(on(s), 4); }},
        {"read_be32_at, in place", true, "Premature end of file",
         [](std::FILE *s) { read_be32_at(on(s), 4); }},
        {"read_byte_at, in place", true, "Cannot read",
         [](std::FILE *s) { read_byte_at(on(s), 4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        update_file f("AT&T");
        std::rewind(f.stream);
        if (c.read_first) {
            ASSERT_EQ(read_be32_at(on(f.stream), 0), 0x41542654);
        }
        errno = ENOENT;
        const reported_failure r = failure_of([&] { c.access(f.stream); });
        EXPECT_EQ(r.message, c.expected);
        EXPECT_EQ(r.error, 0);
    }
}

TEST(WriteLe16At, WritesLowByteFirstAndNothingElse)
{
    update_file f("0123456789");
    write_le16_at(on(f.stream), 6, 300);
    EXPECT_EQ(f.content(), std::string("012345\x2C\x01") + "89");
    write_le16_at(on(f.stream), 0, 1200);
    EXPECT_EQ(f.content().substr(0, 2), "\xB0\x04");
}

TEST(WriteLe16At, PassesBothBytesDownInOneWriteBeforeReturning)
{
    faulty_device d("0123456789");
    std::FILE *stream = open_device(d);
    write_le16_at(on(stream), 6, 300);
    ASSERT_EQ(d.writes.size(), 1u);
    EXPECT_EQ(d.writes[0].first, 6);
    EXPECT_EQ(d.writes[0].second, "\x2C\x01");
    std::fclose(stream);
}

TEST(WriteLe16At, ReportsAWriteTheDeviceRefuses)
{
    faulty_device d("0123456789");
    std::FILE *stream = open_device(d);
    d.fail_write = true;
    const reported_failure r = failure_of([&] { write_le16_at(on(stream), 6, 300); });
    EXPECT_EQ(r.message, "Cannot write");
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(d.data, "0123456789");
    d.fail_write = false;
    std::fclose(stream);
}

// A field that another program has cut off the file since it was read is not written: the file
// keeps its size. A field that ends exactly at the end is.
TEST(WriteLe16At, NeverWritesPastTheFilesCurrentEnd)
{
    for (const long size : {6L, 7L}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes, field at 6");
        update_file f(std::string(static_cast<std::size_t>(size), 'x'));
        const reported_failure r = failure_of([&] { write_le16_at(on(f.stream), 6, 300); });
        EXPECT_EQ(r.message, "Premature end of file");
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(f.content(), std::string(static_cast<std::size_t>(size), 'x'));
    }
    update_file f("xxxxxxxx");
    write_le16_at(on(f.stream), 6, 300);
    EXPECT_EQ(f.content(), "xxxxxx\x2C\x01");
}

// The reads and positionings of a walk grow with the file, not with the way its forms overlap:
// a budget of a few accesses for every 8 bytes of file holds for well-formed documents and for
// hostile ones alike. Over budget, the device fails the read, which ends the walk.
TEST(Walk, WorkGrowsWithTheFileNotWithOverlappingForms)
{
    const std::string book = bundle(std::vector<std::uint16_t>(100, 600));
    struct walk_case {
        std::string name, doc;
        bool fails;
    };
    std::vector<walk_case> cases{{"a book of 100 pages", book, false}};
    for (int gadgets = 18; gadgets <= 31; ++gadgets)
        cases.push_back(
            {std::to_string(gadgets) + " doubling forms", doubling_document(gadgets), true});
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        faulty_device d(c.doc);
        d.read_budget = 4 * static_cast<long>(c.doc.size() / 8 + 1);
        std::FILE *stream = open_device(d);
        fields_taken.clear();
        const reported_failure r = failure_of_or_none(
            [&] { walk_chunks(on(stream), 0, static_cast<std::int32_t>(c.doc.size())); });
        std::fclose(stream);
        EXPECT_LE(d.accesses, d.read_budget);
        EXPECT_EQ(r.message, c.fails ? "Invalid chunk length" : "");
        EXPECT_EQ(fields_taken,
                  c.fails ? std::vector<std::int32_t>{} : std::vector<std::int32_t>(100, 600));
    }
}

} // namespace

// Every piece of the longest failure text, a path and an error text both present, fits the pieces'
// array: the array is as long as the most the text takes, and on the heap, so that a piece written
// past it is caught by AddressSanitizer.
TEST(FailureText, LongestTextFitsItsPiecesAndReadsAsTessrezWritesIt)
{
    struct parts {
        const char *path, *error;
        const char *text;
    };
    const parts table[] = {
        {"book.djvu", "Permission denied",
         "tessrez: Cannot open djvu file.: book.djvu: : Permission denied\n\n"},
        {"book.djvu", nullptr, "tessrez: Cannot open djvu file.: book.djvu\n"},
        {nullptr, "Permission denied", "tessrez: Cannot open djvu file.: : Permission denied\n\n"},
        {nullptr, nullptr, "tessrez: Cannot open djvu file.\n"},
    };
    for (const parts &p : table) {
        SCOPED_TRACE(p.text);
        const std::unique_ptr<const char *[]> pieces(new const char *[max_failure_text_pieces]);
        const int n =
            failure_text_pieces(pieces.get(), "tessrez", "Cannot open djvu file.", p.path, p.error);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, max_failure_text_pieces);
        std::string text;
        for (int i = 0; i < n; ++i)
            text += pieces[static_cast<std::size_t>(i)];
        EXPECT_EQ(text, p.text);
    }
}
