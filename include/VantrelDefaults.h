// Where a client finds an engine unless told otherwise: the project's engines listen on this port,
// and VantrelSim::connectToEngine() without a connection string connects to it on this host.
// Literals, so that usage texts can be written around them.
#ifndef VANTREL_DEFAULTS_H
#define VANTREL_DEFAULTS_H

/// The host that VantrelSim::connectToEngine() connects to when given none.
#define VANTREL_DEFAULT_ENGINE_HOST "127.0.0.1"
/// The port an engine listens on and a client connects to when given none.
#define VANTREL_DEFAULT_ENGINE_PORT "8052"
/// Both as a connection string ("host port"): "127.0.0.1 8052".
#define VANTREL_DEFAULT_ENGINE_CONNECTION \
  VANTREL_DEFAULT_ENGINE_HOST " " VANTREL_DEFAULT_ENGINE_PORT

#endif
