// Full Windows paths that the system takes as they are.
#include <gtest/gtest.h>

#include "platform/extended_path.h"

// The file is nul.png because Windows may take that name for the NUL device unless the path starts
// with \\?\.
TEST(ExtendedPath, EachKindOfWorkingFolder) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"C:\\Users\\ann\\Pictures", u"\\\\?\\C:\\Users\\ann\\Pictures\\nul.png"},
        {u"C:\\", u"\\\\?\\C:\\nul.png"},
        {u"\\\\server\\share\\exports", u"\\\\?\\UNC\\server\\share\\exports\\nul.png"},
        {u"\\\\server\\share\\", u"\\\\?\\UNC\\server\\share\\nul.png"},
        {u"\\\\?\\C:\\a very long folder", u"\\\\?\\C:\\a very long folder\\nul.png"},
        {u"\\\\?\\UNC\\server\\share", u"\\\\?\\UNC\\server\\share\\nul.png"},
        {u"\\\\.\\C:\\Pictures", u"\\\\?\\C:\\Pictures\\nul.png"},
    };
    for (const auto& [directory, path] : cases) EXPECT_TRUE(Extended_path(directory, u"nul.png") == path);
}
