#include "WebServHooks.h"

TWebServHooks WebServ;
