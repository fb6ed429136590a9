// Standard error (or another stream's descriptor, 1 for standard output) captured into
// a file while a test watches it, so that the test can wait for a report line instead
// of for a time.
#pragma once
#include <string>

class tw_stderr_watch {
 public:
  explicit tw_stderr_watch(int target_fd = 2);  // starts capturing
  ~tw_stderr_watch();
  tw_stderr_watch(const tw_stderr_watch&) = delete;
  tw_stderr_watch& operator=(const tw_stderr_watch&) = delete;
  // Waits until text has been written (at most ms milliseconds); true when it was.
  bool wait_for(const std::string& text, int ms = 60000);
  // Ends the capture and answers everything written meanwhile.
  std::string stop();

 private:
  std::string read_all() const;
  void flush() const;
  int target_ = 2, saved_ = -1, fd_ = -1;
  std::string path_;
};
