/*
 * Starts a handler without a looper; BLooper's constructor sets its own.
 */
#include "platform/kit/Handler.h"

BHandler::BHandler(const char* name)
    : fName(name != NULL ? name : ""), fLooper(NULL) {}

BHandler::~BHandler() {}

void BHandler::MessageReceived(BMessage* /*message*/) {}
