/*
 * Preloaded into a program run, a C library with no memory left for a
 * regular expression: regcomp() fails as glibc's does then, and nothing else
 * changes (tests/test_readme_claims.py).
 */

#include <regex.h>

int regcomp(regex_t *preg, const char *regex, int cflags)
{
    (void)preg;
    (void)regex;
    (void)cflags;
    return REG_ESPACE;
}
