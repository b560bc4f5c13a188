#pragma once
// Guards for calls that must not fail (library set-up, digest and decompressor state).
// A failed guard reports "<text> (<file>, line <n>)" through the message box entry point
// and ends the process with exit code 1.

[[noreturn]] void AssertionFailed(const char* text, const char* file, int line);

// KIT_ASSERT(expr): the message is the expression's own text.
#define KIT_ASSERT(expr) ((expr) ? void(0) : AssertionFailed(#expr, __FILE__, __LINE__))
// KIT_ASSERT_TEXT(expr, text): the message is `text`, for guards whose reported
// expression is kept stable while the call behind it changes.
#define KIT_ASSERT_TEXT(expr, text) ((expr) ? void(0) : AssertionFailed(text, __FILE__, __LINE__))
