#include "cache/Entry.h"

#include "cache/Directory.h"
#include "cache/Node.h"
#include "manager/NodeManager.h"
#include "platform/base/PathNames.h"

Entry::Entry()
    : fParent(nullptr),
      fNode(nullptr),
      fPrevious(nullptr),
      fNext(nullptr) {
}

Entry::~Entry() {
  SetNode(nullptr);
}

status_t Entry::SetTo(Directory* parent, const char* name) {
  fParent = parent;
  fName.Assign(name != nullptr ? name : "");
  return B_OK;
}

void Entry::SetNode(Node* node) {
  if (node == fNode)
    return;
  // The old node is released last: its release may end this entry too.
  Node* previous = fNode;
  fNode = node;
  if (node != nullptr) {
    node->AddReference();
    // "." and ".." would give paths that run through the node itself or
    // through its child.
    if (node->GetEntry() == nullptr &&
        !platform::is_dot_or_dotdot(fName.CString()))
      node->SetEntry(this);
  }
  if (previous != nullptr)
    previous->RemoveReference();
}

entry_ref Entry::GetEntryRef() const {
  node_ref parentRef = fParent->GetNodeRef();
  return entry_ref(parentRef.device, parentRef.node, fName.CString());
}

status_t Entry::GetPath(std::string& path) {
  if (fParent == nullptr)
    return B_ERROR;
  // Built on the way back from the root, so that a failure on the way up
  // leaves the caller's string as it was.
  status_t error = fParent->GetPath(path);
  if (error != B_OK)
    return error;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += fName.View();
  return B_OK;
}

void Entry::Unreferenced() {
  NodeManager::GetDefault()->EntryUnreferenced(this);
}
