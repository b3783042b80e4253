// Pairing the data and index files of a Windows recycle bin.
#pragma once

#include <list>

#include "model/nodes/Types.h"

class CFileNode;
class IStorageDevice;

// 1 when the node is a directory named "Recycler", "Recycled", "$Recycle.Bin" or "$RECYCLE.BI0"
// (without regard to case).
BOOL IsRecycleBinFolder(CFileNode* pNode);
// 1 when the node or one of its ancestors is a recycle-bin folder; 0 for null.
BOOL IsInRecycleBin(CFileNode* pNode);
// 1 when the node's name has at least 2 characters, starts with '$' or '#' and has 'I' second.
BOOL IsRecycleBinIndexFile(CFileNode* pNode);
// The waiting partner of the node, removed from the list, or null (the node may then join the
// list). The list never owns the nodes.
CFileNode* FindRecycleBinPartner(std::list<CFileNode*>* pWaiting, CFileNode* pNode);
