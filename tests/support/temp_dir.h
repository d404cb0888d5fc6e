// A fresh empty directory under the system's temporary directory, owned by one object: tests
// and benchmarks give a process or the logger a place of its own for files and logs.
#pragma once

#include <string>

namespace qarn::test {

class TempDir {
public:
    // Makes <temp>/<prefix>-XXXXXX (mkdtemp); throws std::runtime_error when that fails. With
    // `keepTree` the tree outlives the object and its path goes to standard error, for a look at logs.
    explicit TempDir(const std::string& prefix, bool keepTree = false);
    // Removes the directory and all in it, unless kept; errors are ignored.
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's path, without a trailing slash.
    const std::string& path() const { return directory; }

private:
    std::string directory;
    bool keep;
};

}  // namespace qarn::test
