// The six lines shown for each file.
#pragma once

#include <string>

// An empty line, "搜尋到的圖片：", the file name, an empty line, "切掉附檔名："
// and the stem, each ended by "\n".
std::string Report_block(const std::string& name, const std::string& stem);
