// libyaml's C header. Our own src/yaml.h shadows <yaml.h> on the include
// path, so this wrapper takes the next header of that name, the library's.
// Include it with angle brackets (<libyaml.h>) so the search continues past src/.
#pragma once

#include_next <yaml.h>

#ifndef YAML_H
#error "libyaml.h must be included as <libyaml.h>"
#endif
