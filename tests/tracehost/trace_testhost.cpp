// A tiny service host on the debug library: SvcOne and SvcTwo in the foreground.
#include <cstdio>

#include "tests/tracehost/TestServices.h"

int main() {
    tracetest::Library library;
    if (!tracetest::LoadTracehost(library)) {
        return 2;
    }
    return tracetest::RunServices(library, false) ? 0 : 1;
}
