// libjpeg's error handling turned into something C++ can use: libjpeg calls
// error_exit, which must not return; it records the message and longjmps back
// to the setjmp of the function that called into libjpeg.
#pragma once

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>

struct Jpeg_errors {
    jpeg_error_mgr manager{};  // first, so libjpeg's pointer is ours too
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = "";
    int code = 0;       // libjpeg's message code of the error
    int saved_errno = 0;  // errno when the error was raised, for I/O errors
};

// Installs the handlers on `errors` and returns the manager for cinfo->err.
jpeg_error_mgr* Install_jpeg_errors(Jpeg_errors& errors);
