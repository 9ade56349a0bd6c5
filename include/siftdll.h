/* siftdll.h: test the lines of Shift-JIS (code page 932) texts against one
 * regular expression or a set of up to sixteen.
 *
 * The library keeps one compiled pattern (or set) in its own static state,
 * shared by every caller; calls must not overlap. Texts and patterns are
 * NUL-terminated byte strings; lines are separated by the byte 0x0A.
 */
#ifndef SIFTDLL_H
#define SIFTDLL_H

#include <stdint.h>

#if defined(__GNUC__)
#define SIFTDLL_API __attribute__((visibility("default")))
#else
#define SIFTDLL_API
#endif

#ifdef __cplusplus
#define SIFTDLL_NOTHROW noexcept
extern "C" {
#else
#define SIFTDLL_NOTHROW
#endif

/* Error codes read through REERRNO; 0 means no error. */
#define RE_ECLASSFULL 1  /* a bracket expression needs a 512th class entry */
#define RE_ECLASSOPEN 2  /* a bracket expression is not closed by "]" */
#define RE_ENOMEM 3      /* the pattern is longer than 32747 bytes, or memory ran out */
#define RE_EPAREN 4      /* a group opened by "(" is not closed */
#define RE_ESYNTAX 5     /* a token stands where it cannot, or tokens are left over */
#define RE_ELISTFULL 6   /* matching: the DFA's list pool is full */
#define RE_ESTATEFULL 7  /* matching: all 512 DFA states are in use */
#define RE_ENODETYPE 8   /* matching: an NFA node of no consuming kind was met */
#define RE_ENODEFULL 9   /* the set needs more than 512 NFA nodes, or groups nest too deeply */
#define RE_ETOOMANY 10   /* a seventeenth pattern was added to a set */

/* Compiles one pattern; NULL or "" keeps the previous one. Returns 0 on success, 1 on failure. */
SIFTDLL_API int16_t RECOMP(const char *pattern) SIFTDLL_NOTHROW;

/* Compiles a NULL-terminated vector of patterns into one set; NULL keeps the previous set.
 * Returns 0 on success, 1 on failure. */
SIFTDLL_API int16_t RECOMPV(const char *const *patterns) SIFTDLL_NOTHROW;

/* Begins a new, empty pattern set. */
SIFTDLL_API void REINITPATTERN(void) SIFTDLL_NOTHROW;

/* Adds one pattern to the open set and returns its bit (1 << index), or 0 past the sixteenth;
 * REERRNO tells whether it compiled. A NULL pattern takes its bit and fails with RE_ESYNTAX. */
SIFTDLL_API uint16_t READDPATTERN(const char *pattern) SIFTDLL_NOTHROW;

/* Finishes the open set so that REEXEC can match against it. */
SIFTDLL_API void REENDPATTERN(void) SIFTDLL_NOTHROW;

/* Returns the mask of the patterns that match at least one line of text (0 after an abort);
 * a NULL text has no line and answers 0. */
SIFTDLL_API uint16_t REEXEC(const char *text) SIFTDLL_NOTHROW;

/* Sets ASCII case folding for later compiles and matches: 0 off, any other value on. */
SIFTDLL_API void REIGNORECASE(int16_t flag) SIFTDLL_NOTHROW;

/* Returns the code of the last error (0 for none). */
SIFTDLL_API int16_t REERRNO(void) SIFTDLL_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* SIFTDLL_H */
