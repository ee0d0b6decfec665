/*
 * Gives tests their scratch folders, whole-file reads and writes, and short summaries of what a
 * folder holds. Path_of and Utf8_of convert between paths and UTF-8 text for the other functions
 * here. Folder_contents asks Entry_summary about each entry, which reads a regular file whole and
 * passes it to Bytes_summary, so two folders can be compared as maps of strings.
 */
#include "tests/support/files.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

Scratch_folder::Scratch_folder() {
    // Tells apart folders made by one process within a single clock tick; atomic, so that threads
    // may make them at the same time.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // Not ASCII ("test" in Chinese), so every test also shows that folder
    // names outside ASCII work.
    path = fs::temp_directory_path() / Path_of("whitematte-\xe6\xb8\xac\xe8\xa9\xa6-" +
                                               std::to_string(stamp) + "-" + std::to_string(counter++));
    fs::create_directories(path);
}

Scratch_folder::~Scratch_folder() {
    // The filesystem calls below report errors here instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

fs::path Path_of(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* Open_file(const fs::path& path) {
#ifdef _WIN32
    // A Windows path holds wide characters, which fopen does not take. The binary mode keeps line
    // ends as they are in the file.
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

std::vector<std::uint8_t> Read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + Utf8_of(path));
    // Stream buffer iterators take every byte, white space included; an empty file gives an empty
    // vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Read_text(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = Read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void Write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check after the write covers a failed open too, because a stream that did not open stays
    // failed.
    if (!out) throw std::runtime_error("cannot write " + Utf8_of(path));
}

std::vector<std::string> Folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(Utf8_of(entry.path().filename()));
    // A directory iterator gives entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Bytes_summary(const std::vector<std::uint8_t>& bytes) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    return std::to_string(bytes.size()) + " bytes, CRC-32 " + crc;
}

std::string Entry_summary(const fs::path& path) {
    // Looks at the entry itself and not at a link's target, so a dangling link is still reported
    // as a link. A path that does not exist throws nothing here and ends as "special file".
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "-> " + fs::read_symlink(path).string();
    if (fs::is_directory(status)) return "folder";
    if (!fs::is_regular_file(status)) return "special file";
    return Bytes_summary(Read_bytes(path));
}

std::map<std::string, std::string> Folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::u8string name = entry.path().filename().u8string();
        contents[std::string(name.begin(), name.end())] = Entry_summary(entry.path());
    }
    return contents;
}

fs::path Pngsuite_folder() {
    const fs::path folder = Path_of(WHITEMATTE_PNGSUITE_DIR);
    return fs::is_directory(folder) ? folder : fs::path();
}
