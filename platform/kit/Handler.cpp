/*
 * Provides the handler base: a null name becomes empty, and no looper is set.
 */
#include "platform/kit/Handler.h"

BHandler::BHandler(const char* name)
    : fName(name != nullptr ? name : ""), fLooper(nullptr) {}

BHandler::~BHandler() {}

void BHandler::MessageReceived(BMessage* /*message*/) {}
