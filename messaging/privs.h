// The squad messages that privs parses out of private texts and hands on.
#pragma once

// "privsquadmsg": on the receive thread, from privs. squad is the name as the sender
// wrote it (never empty); message is the text after the sender's ")> ".
#define CB_PRIVSQUADMSG "privsquadmsg"
typedef void (*PrivSquadMsgFunc)(const char *sender, const char *squad, int sound,
                                 const char *message);
