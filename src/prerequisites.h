// prerequisites: the prerequisite definitions a session holds.
//
// A new session holds an empty record. The definition tables are filled by the prerequisite
// start-up and live until the process ends; destroying the record releases only the detected tags.
#pragma once

#include <string>

struct prerequisites_t {
    std::string detected_tags; // detected release tags, each followed by ";"
};
