#include "conversion/jpeg_errors.h"

#include <cerrno>

namespace {

[[noreturn]] void On_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<Jpeg_errors*>(cinfo->err);
    errors->saved_errno = errno;
    errors->code = errors->manager.msg_code;
    errors->manager.format_message(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// A warning means corrupt data that libjpeg would patch over (a truncated
// file comes out with grey rows); it is treated as the error it is.
void On_message(j_common_ptr cinfo, int level) {
    if (level < 0) On_error(cinfo);
}

}  // namespace

jpeg_error_mgr* Install_jpeg_errors(Jpeg_errors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = On_error;
    errors.manager.emit_message = On_message;
    return &errors.manager;
}
