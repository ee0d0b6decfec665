// Converting one image file into a JPEG flattened onto opaque white.
#pragma once

#include <stdexcept>
#include <string>

// The one kind of error of the conversion: its message names the file and
// says what failed, in words meant for the user.
struct Conversion_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes `source` (any format Decode_image recognises by content), composites
// it over white and writes it as a quality-75 baseline JPEG to `destination`, which is
// replaced atomically: on failure an existing destination is left as it was.
void Flattenonto_white(const std::string& source, const std::string& destination);
