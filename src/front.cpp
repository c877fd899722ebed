// tessrez: changes, in place, the resolution recorded in a DjVu file.

#include "front.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "platform.h"

const char *target_path = nullptr;
std::int32_t new_dpi = 0;

void report_failure(const char *message, int error)
{
    const char *pieces[max_failure_text_pieces];
    const int n = failure_text_pieces(pieces, "tessrez", message, target_path, error_text(error));
    write_texts(stderr, pieces, n);
    std::fflush(stderr);
    std::exit(10);
}

namespace
{

// Writes the change line of target_path's page whose old resolution is old_dpi and flushes it.
// False, with errno set where the system gives one, when the line is refused.
bool write_change_line(std::int32_t old_dpi)
{
    char tail[change_line_tail_size];
    change_line_tail(tail, old_dpi, new_dpi);
    const char *const texts[] = {target_path, tail};
    const int console = write_to_console(stdout, texts, 2);
    if (console != 0)
        return console > 0;
    // One call for the whole line: the stream's lock keeps it whole beside other threads' lines.
    errno = 0;
    return std::printf("%s%s", target_path, tail) >= 0 && std::fflush(stdout) == 0 &&
           std::ferror(stdout) == 0;
}

// Every field is rewritten, also one that holds the new value already. The line is out before the
// field changes, so a run that is killed has reported every page it rewrote; a line that cannot be
// delivered leaves the page as it was.
void take_field(walk_context &walk, std::int32_t info_start, std::int32_t old_dpi)
{
    if (!write_change_line(old_dpi))
        report_failure("Cannot write the change line", errno);
    write_le16_at(walk, info_start + 6, new_dpi);
}

void fail(walk_context &, const char *message, int error)
{
    report_failure(message, error);
}

// Opens target_path for update and walks it whole.
void rewrite_file()
{
    walk_context walk;
    walk.on_field = take_field;
    walk.on_failure = fail;
    walk.stream = open_file(target_path, "rb+");
    if (walk.stream == nullptr)
        report_failure("Cannot open djvu file.", errno);
    walk_file(walk);
}

} // namespace

int main(int argc, char *argv_as_given[])
{
    char **argv = command_line_arguments(argc, argv_as_given);
    if (!prepare_standard_streams())
        report_failure("Cannot open /dev/null", errno);
    if (argc < 3) {
        std::fputs("Usage: tessrez djvufile <n>\n"
                   "Change the DPI value in one bundled DjVu (single- or multyple-paged) file to "
                   "<n>.\n",
                   stderr);
        return 10;
    }
    const std::int32_t dpi = parse_dpi(argv[2]);
    if (dpi < 25 || dpi > 1200) {
        std::fputs("The new DPI value must be between 25 and 1200\n", stdout);
        return -1;
    }
    target_path = argv[1];
    new_dpi = dpi;
    rewrite_file();
    return 0;
}
