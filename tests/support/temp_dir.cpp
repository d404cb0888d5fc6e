/*
 * Creates a uniquely named directory under the system's temporary directory. On destruction it
 * removes the directory with all its contents, or, when kept, prints its path instead.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace qarn::test {

TempDir::TempDir(const std::string& prefix, bool keepTree) : keep(keepTree) {
    const std::string base = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, nul-terminated copy.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = name.data();
}

TempDir::~TempDir() {
    if (keep) {
        std::cerr << "kept " << directory << "\n";
        return;
    }
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(directory, ignored);
}

}  // namespace qarn::test
