/*
 * Turns failed seeks and reads into Conversion_failure; Fail_to_read takes its reason from errno,
 * so it has to run before another call can change that.
 */
#include "conversion/bytes.h"

#include <cerrno>

#include "conversion/flatten.h"
#include "platform/platform.h"

void Fail_to_read(const std::string& name) {
    throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
}

void Seek_to(std::FILE* file, const std::string& name, std::uint64_t offset) {
    if (offset > INT64_MAX || !platform::Seek(file, static_cast<std::int64_t>(offset))) Fail_to_read(name);
}

std::uint64_t File_size(std::FILE* file, const std::string& name) {
    if (!platform::Seek(file, 0, true)) Fail_to_read(name);
    const std::int64_t size = platform::Position(file);
    if (size < 0) Fail_to_read(name);
    return static_cast<std::uint64_t>(size);
}

bool Read_exactly(std::FILE* file, const std::string& name, void* data, std::size_t count) {
    if (std::fread(data, 1, count, file) == count) return true;
    // A short count without the error flag means the file ended, which is left to the caller to
    // judge.
    if (std::ferror(file)) Fail_to_read(name);
    return false;
}
