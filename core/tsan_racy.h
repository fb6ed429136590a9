// Accesses to guest memory that other agents (guest threads, the graphics drain, SPU
// threads) read and write as the console's memory would, without an ordering the race
// checker can see: inside a racy scope they are left out of checking in TSan builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_TSAN 1
#endif
#endif

#ifdef TW_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#define TW_RACY_BEGIN()                          \
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);  \
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define TW_RACY_END()                          \
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__); \
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define TW_RACY_BEGIN() (void)0
#define TW_RACY_END() (void)0
#endif

// The scoped form: the accesses of one statement or block.
struct racy_scope {
  racy_scope() { TW_RACY_BEGIN(); }
  ~racy_scope() { TW_RACY_END(); }
  racy_scope(const racy_scope&) = delete;
  racy_scope& operator=(const racy_scope&) = delete;
};
