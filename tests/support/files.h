// Files and folders for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A new empty folder under the system's temporary folder, removed with all it
// holds when the test that made it ends.
struct Scratch_folder {
    std::filesystem::path path;
    Scratch_folder();
    ~Scratch_folder();
    Scratch_folder(const Scratch_folder&) = delete;
    Scratch_folder& operator=(const Scratch_folder&) = delete;
};

// A path from UTF-8 text, decoded explicitly so that it is right on Windows too.
std::filesystem::path Path_of(const std::string& utf8);

// A path as UTF-8 text (path::string() gives the ANSI code page on Windows).
std::string Utf8_of(const std::filesystem::path& path);

// Opens a file for reading with its full name, on Windows too.
std::FILE* Open_file(const std::filesystem::path& path);

std::vector<std::uint8_t> Read_bytes(const std::filesystem::path& path);
std::string Read_text(const std::filesystem::path& path);
void Write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The names in a folder, sorted, as UTF-8.
std::vector<std::string> Folder_names(const std::filesystem::path& folder);

// The size and CRC-32 of some bytes, to compare files in few words.
std::string Bytes_summary(const std::vector<std::uint8_t>& bytes);

// A short text that tells entries apart: the size and CRC-32 of a regular
// file, "-> " and the target of a symbolic link, "folder" for a folder.
std::string Entry_summary(const std::filesystem::path& path);

// Every entry of a folder, by UTF-8 name, with its Entry_summary.
std::map<std::string, std::string> Folder_contents(const std::filesystem::path& folder);

// The PngSuite folder beside the project, or an empty path if it is absent.
std::filesystem::path Pngsuite_folder();
