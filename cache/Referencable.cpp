#include "cache/Referencable.h"

Referencable::Referencable()
    : fReferenceCount(1),
      fReferenceBaseCount(0) {
}

Referencable::~Referencable() {
}

void Referencable::AddReference() {
  fReferenceCount++;
}

bool Referencable::RemoveReference() {
  fReferenceCount--;
  if (fReferenceCount <= fReferenceBaseCount) {
    // The hook may destroy the object; nothing of it is touched afterwards.
    Unreferenced();
    return true;
  }
  return false;
}

void Referencable::Unreferenced() {
}
