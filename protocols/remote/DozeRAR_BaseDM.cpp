#include "DozeRAR_BaseDM.h"

TdmDozeRAR_Base::TdmDozeRAR_Base() = default;
TdmDozeRAR_Base::~TdmDozeRAR_Base() = default;
