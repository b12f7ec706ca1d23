// Temporary files that a killed save left beside its target.
#pragma once

#include <string>

namespace kivo::io {

// Removes the temporary files of `target` (".<name>.tmp-<pid>-<n>" in its
// directory) whose writer is gone: its process no longer exists and nobody
// holds the lock the writer keeps on the file. Temporaries of a live writer,
// of this process, or ones that cannot be checked are left alone; failures
// are ignored (this only tidies up).
void remove_stale_temporaries(const std::string& target);

// The directory part of a path ("." for a bare name) and its last component.
std::string directory_of(const std::string& path);
std::string name_of(const std::string& path);

// The name a writer in process `pid` gives its n-th temporary of `target`.
std::string temporary_name(const std::string& target, long pid, unsigned long long n);

}  // namespace kivo::io
