#include "net/coding/UUProcessor.h"

TNMUUProcessor::TNMUUProcessor(TComponent* owner) : TComponent(owner) {}
