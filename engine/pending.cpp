// Stages of the engine that are not built yet. Each ends the run plainly
// with a fatal message instead of pretending to work.
#include "engine/engine.h"
