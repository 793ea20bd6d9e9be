#pragma once
// The client list's view of each connection: figures kept per connection, a
// tooltip built from them when it is asked for, and a context menu with
// "Disconnect" and "Copy address".

#include <QString>

#include <cstdint>

#include "bridge/BridgeState.h"

class QMenu;
class QWidget;
class TForm1;
class TProofList;
class TSimpleTCPClient;

// Starts the figures of a connection that has just been accepted, and drops
// those of connections no longer in Clients (closed without a disconnect
// event: errors, a stopped server).
void NoteClientConnected(BridgeState& Bridge, const TProofList& Clients, const TSimpleTCPClient* Client);
// The figures of a live connection; nullptr once it has gone.
TClientFigures* FiguresOf(BridgeState& Bridge, const TConnId& Id);

// A connection's identity for as long as the process runs.
TConnId IdOf(const TSimpleTCPClient* Client);
// The live connection of that identity; nullptr once it has gone.
TSimpleTCPClient* ClientById(const TProofList& Clients, const TConnId& Id);
// Milliseconds of the monotonic clock: how long a client has held access.
int64_t SteadyMs();

// The connection a line of the client list shows; nullptr when it has gone.
TSimpleTCPClient* ClientAtRow(TForm1& Form, int Row);
// The tooltip of a line of the client list; empty when its connection has gone.
QString ClientTip(TForm1& Form, int Row);
// The context menu of a line of the client list, owned by Parent.
QMenu* ClientMenu(TForm1& Form, int Row, QWidget* Parent);

// Hooks the tooltip and the context menu into the client list.
void InstallClientView(TForm1& Form);
