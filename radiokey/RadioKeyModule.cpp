// The radio key module's start function.
#include "radiokey/RadioKeyService.h"

int radio_key_module() {
    return 0;
}
