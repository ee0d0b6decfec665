/*
 * Swaps the directory's prefix for the extended one, testing longer prefixes first because they
 * too begin with two backslashes: \\server\share becomes \\?\UNC\server\share.
 */
#include "platform/extended_path.h"

std::u16string Extended_path(const std::u16string& directory, const std::u16string& name) {
    std::u16string path;
    if (directory.starts_with(u"\\\\?\\"))
        path = directory;
    else if (directory.starts_with(u"\\\\.\\"))
        path = u"\\\\?\\" + directory.substr(4);
    else if (directory.starts_with(u"\\\\"))
        path = u"\\\\?\\UNC\\" + directory.substr(2);
    else
        path = u"\\\\?\\" + directory;
    if (!path.ends_with(u'\\')) path += u'\\';
    return path + name;
}
