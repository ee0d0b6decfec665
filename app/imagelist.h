// Which entries of the folder are converted, and in what order.
#pragma once

#include <string>
#include <vector>

// True for a name that ends in ".png" in any letter case and does not
// begin with ".".
bool Is_selected(const std::string& name);

// The selected names in ascending order of code points. Names are UTF-8 (or
// raw bytes), and UTF-8's byte order is code-point order.
std::vector<std::string> Select_images(std::vector<std::string> names);
