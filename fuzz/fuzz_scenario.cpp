// The scenario parser (emu/scenario.cpp), fed whole files, and the rule
// lookup on what it parsed.
#include <cstdint>
#include <cstring>

#include "scenario.h"

namespace {

char text[1u << 16];
Scenario sc;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parser takes a C string, as scenario_load() hands it the file.
    if (size >= sizeof text)
        return -1;
    memcpy(text, data, size);
    text[size] = '\0';
    char err[256];
    scenario_defaults(&sc);
    if (scenario_parse(text, &sc, err, sizeof err) != 0) {
        // A refusal names its line, and fits the buffer it was given.
        if (strncmp(err, "line ", 5) != 0 || strlen(err) >= sizeof err)
            __builtin_trap();
        return 0;
    }
    for (int i = 0; i < sc.rule_count; i++) {
        const Rule &r = sc.rules[i];
        if (!action_name(r.action))
            __builtin_trap();
        // The rule must be found for the first event it names (unless an
        // earlier rule of the file covers the same event).
        const Rule *hit = scenario_find(&sc, r.subject, r.after, r.first, r.word, r.first);
        if (!hit || hit > &r)
            __builtin_trap();
    }
    return 0;
}
