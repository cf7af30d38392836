#include "talvorn/wire/EvaluationKey.h"
