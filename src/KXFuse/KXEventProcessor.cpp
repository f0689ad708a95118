/*
 * Gives the interface's virtual destructor its one out-of-line definition.
 */
#include "KXFuse/KXEventProcessor.h"

KXEventProcessor::~KXEventProcessor() = default;
