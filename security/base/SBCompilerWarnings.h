// Silencing one GCC warning over a few lines: for GCC 12's false positives inside the standard
// library once it is inlined at -O3 (the Release build fails on any warning), each use with a
// comment giving the reason. Other compilers see nothing: clang does not know most of these names.
//
//   SELVARO_GCC_IGNORE("-Wrestrict")  // why
//   return u"#" + Hex(der);
//   SELVARO_GCC_IGNORE_END
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define SELVARO_PRAGMA(text) _Pragma(#text)
#define SELVARO_GCC_IGNORE(warning) SELVARO_PRAGMA(GCC diagnostic push) SELVARO_PRAGMA(GCC diagnostic ignored warning)
#define SELVARO_GCC_IGNORE_END SELVARO_PRAGMA(GCC diagnostic pop)
#else
#define SELVARO_GCC_IGNORE(warning)
#define SELVARO_GCC_IGNORE_END
#endif
