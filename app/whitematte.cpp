// whitematte: converts every PNG in the working folder into a JPEG beside it,
// flattened onto white. It reads no arguments, environment or settings.
#include <exception>
#include <map>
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
    // The source of each JPEG made so far, by the JPEG's platform::Name_key:
    // x.PNG and x.png both make x.jpg, and the second must not replace the
    // JPEG of the first.
    std::map<std::string, std::string> made_from;
    for (const std::string& name : imagelist) {
        const std::string stem = Cutfilename_extension(name);
        const std::string destination = stem + ".jpg";
        // Written whole before converting, so a user sees which file is being
        // worked on and a failure's diagnostic follows its file's block.
        if (!platform::Write_output(Report_block(name, stem)))
            throw std::runtime_error("cannot write to standard output");
        const auto [made, is_new] = made_from.try_emplace(platform::Name_key(destination), name);
        if (!is_new)
            throw Conversion_failure(name + ": " + destination + " was made from " + made->second +
                                     " in this run and is not replaced");
        Flattenonto_white(name, destination);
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
