/*
 * Writes UTF-8 lines to a stdio stream, choosing the path by whether GetConsoleMode accepts the
 * stream's handle. A console gets the lines as UTF-16 ending in CR LF, written through the
 * injected write call in bounded chunks. Anything else gets the bytes with LF endings, then a
 * flush.
 */
#include "windows/lister/listing_output.h"

#include <io.h>

#include <string>

#include "windows/lister/text.h"

const ConsoleCalls kSystemConsole = {&GetConsoleMode, &WriteConsoleW};

namespace {

// Older consoles refuse a single write much larger than this.
constexpr size_t kConsoleChunk = 8192;

bool IsHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Writes all of `text`, in chunks that never split a surrogate pair; a
// console may also take a chunk in parts.
bool WriteConsoleText(HANDLE console, const std::wstring& text, const ConsoleCalls& calls) {
    for (size_t done = 0; done < text.size();) {
        size_t chunk = text.size() - done;
        if (chunk > kConsoleChunk) {
            chunk = kConsoleChunk;
            // Ending a chunk on a high surrogate would split its pair, so the chunk shrinks by one
            // and the pair starts the next write.
            if (IsHighSurrogate(text[done + chunk - 1])) --chunk;
        }
        DWORD written = 0;
        // A zero count is a failure, since the loop would otherwise never advance.
        if (!calls.write(console, text.data() + done, static_cast<DWORD>(chunk), &written,
                         nullptr) ||
            written == 0) {
            return false;
        }
        // Advances by what the console took, not by the chunk size.
        done += written;
    }
    return true;
}

}  // namespace

bool WriteLinesTo(std::FILE* out, const std::vector<std::string>& lines,
                  const ConsoleCalls& console) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !console.getMode(handle, &mode)) {
        bool written = true;
        for (const std::string& line : lines) {
            // Short-circuiting skips the remaining lines after the first failed write.
            written = written && std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF;
        }
        return std::fflush(out) == 0 && written;
    }
    std::wstring text;
    for (const std::string& line : lines) {
        text += Utf16(line) + L"\r\n";
    }
    return WriteConsoleText(handle, text, console);
}

bool WriteListingTo(std::FILE* out, const std::vector<ListedProcess>& listing, bool json,
                    const ConsoleCalls& console) {
    return WriteLinesTo(out, ListingLines(listing, json, ListingColumns::kName), console);
}
