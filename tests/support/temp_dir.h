// A private folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // Writes (creating folders as needed) a file below the folder; returns its full path.
  std::string write(const std::string &rel, const std::string &content) const;
  std::string read(const std::string &rel) const;

 private:
  std::string path_;
};
