// whitematte: converts every PNG in the working folder into a JPEG beside it,
// flattened onto white. It reads no arguments, environment or settings.
#include <exception>
#include <stdexcept>
#include <string>

#include "app/imagelist.h"
#include "app/report.h"
#include "app/stem.h"
#include "conversion/flatten.h"
#include "platform/platform.h"

namespace {

void Convert_folder() {
    const std::vector<std::string> imagelist = Select_images(platform::List_directory());
    for (const std::string& name : imagelist) {
        const std::string stem = Cutfilename_extension(name);
        // Written whole before converting, so a user sees which file is being
        // worked on and a failure's diagnostic follows its file's block.
        if (!platform::Write_output(Report_block(name, stem)))
            throw std::runtime_error("cannot write to standard output");
        Flattenonto_white(name, stem + ".jpg");
    }
}

}  // namespace

int main() {
    platform::Prepare_process();
    try {
        Convert_folder();
        return 0;
    } catch (const std::exception& failure) {
        platform::Write_error(std::string("whitematte: ") + failure.what() + "\n");
        return 1;
    }
}
