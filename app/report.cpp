/*
 * Joins fixed labels and both arguments, unaltered, into one string.
 */
#include "app/report.h"

std::string Report_block(const std::string& name, const std::string& stem) {
    return "\n搜尋到的圖片：\n" + name + "\n" + "\n切掉附檔名：\n" + stem + "\n";
}
