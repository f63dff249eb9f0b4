/*
 * A program of an app's own, built against an installed kavo: the C99
 * header from the install prefix, the library found by find_package(kavo)
 * or pkg-config. It makes a player, reads a code's text and closes it.
 */
#include "core/kavo_c.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    kavo_handle *h = kavo_alloc();
    const char *text = kavo_error_text(KAVO_E_ARG);
    int ok = h != NULL && kavo_get_status(h) == -1 && text && strlen(text) > 0 &&
             kavo_set_source_fd(h, -1, 0, -1) == KAVO_E_ARG;
    kavo_close(h);
    printf("%s\n", ok ? "consumer ok" : "consumer failed");
    return ok ? 0 : 1;
}
