// tessrez: changes, in place, the resolution recorded in a DjVu file.

#include "front.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"

thread_local const char *target_path = nullptr;
std::int32_t new_dpi = 0;

void report_failure(const char *message)
{
    // Writing the report may itself set errno; the report names the failure's own error.
    const int error = errno;
    const char *pieces[max_report_pieces];
    const int n = failure_report_pieces(pieces, "tessrez", message, target_path, error_text(error));
    write_texts(stderr, pieces, n);
    std::fflush(stderr);
    std::exit(10);
}

// Every field is rewritten, also one that holds the new value already. The line is out before the
// field changes, so a run that is killed has reported every page it rewrote; a line that cannot be
// delivered leaves the page as it was.
void take_field(std::FILE *stream, std::int32_t info_start, std::int32_t old_dpi)
{
    errno = 0;
    if (!write_change_line(old_dpi))
        report_failure("Cannot write the change line");
    write_le16_at(stream, info_start + 6, new_dpi);
}

int main(int argc, char *argv_as_given[])
{
    char **argv = command_line_arguments(argc, argv_as_given);
    if (!prepare_standard_streams())
        report_failure("Cannot open /dev/null");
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
