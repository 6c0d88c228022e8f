// A temporary folder removed with everything in it at the end of a test.
#pragma once

#include <string>

namespace qvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to path()/name, creating folders on the way.
  void write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace qvtest
