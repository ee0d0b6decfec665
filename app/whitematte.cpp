// whitematte: converts every PNG in the working folder into a JPEG beside it,
// flattened onto white. It reads no arguments, environment or settings.
#include <cstddef>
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

// Converts the folder's images in turn, counting in `converted` those done,
// until the first failure, which it throws.
void Convert_folder(std::size_t& converted) {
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
        ++converted;
    }
}

void Report_failure(const std::string& message) { platform::Write_error("whitematte: " + message + "\n"); }

}  // namespace

int main() {
    platform::Prepare_process();
    std::size_t converted = 0;
    int status = 0;
    try {
        Convert_folder(converted);
    } catch (const std::exception& failure) {
        Report_failure(failure.what());
        status = 1;
    }
    // After a failure too: the files converted before it stay, so their
    // names should reach the disk as well.
    std::string reason;
    if (converted > 0 && !platform::Make_folder_durable(reason)) {
        Report_failure("cannot flush the converted files to disk: " + reason);
        status = 1;
    }
    platform::Keep_window_open();
    return status;
}
