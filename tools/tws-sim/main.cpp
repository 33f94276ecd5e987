// tws-sim: a TWS / IB Gateway simulator on 127.0.0.1 for the direct-mode tests and the demo.
// It speaks the text API protocol (versions up to 200) with an encoder and decoder of its own,
// so that a fault in the client's codec is not mirrored here, and serves several connections at
// once from one thread.
//
// Command line
//   tws-sim [--bind ADDR] [--port N] [options]
//   --bind ADDR              address to listen on (127.0.0.1)
//   --port N                 port, 0 = any free port (0)
//   --min-version N          refuse a client whose maximum version is below N: the socket is
//                            closed after the handshake is read, no reply (100)
//   --max-version N          highest version the simulator speaks; the answer is
//                            min(client max, N) (178)
//   --force-version N        answer N whatever the client asked (a client's refusal of a version
//                            of 201 and above can be tested only this way: the client asks 178)
//   --redirect HOST:PORT     answer the handshake with the redirect reply (version -1 and
//                            HOST:PORT), then close
//   --used-ids LIST          comma-separated client ids that are always "in use": startApi with
//                            one of them gets ERR_MSG -1 326 and the socket is closed. Ids of
//                            live connections are in use too.
//   --accounts LIST          MANAGED_ACCTS text (DU1234567)
//   --next-valid-id N        NEXT_VALID_ID order id (1)
//   --notices-first          send the farm notices 2104/2106/2158 before MANAGED_ACCTS and
//                            NEXT_VALID_ID (default: after them)
//   --close-on-start         close the socket as soon as startApi arrives, sending nothing
//                            (the client sees an early end of stream)
//   --symbols LIST           extra known symbols (generic contract data) besides the built-in
//                            ones: ABAT, MSFT, AAPL, CAFE (CAFE's long name holds a \u00c9)
//   --two-contract-records   answer reqContractDetails with two CONTRACT_DATA records (the
//                            second with primary exchange ARCA and conId + 1), then the end
//   --rate N                 data messages per second per stream; 0 = as fast as the socket
//                            takes them (20)
//   --seed N                 seed of the random-walk market (1)
//   --fractional-sizes       some sizes are fractional decimal text (e.g. "12.5")
//   --error-for KIND:CODE[:TEXT]   answer a request of KIND with ERR_MSG(req id, CODE, TEXT)
//                            instead of data; the stream never starts (repeatable)
//   --notice-for KIND:CODE[:TEXT]  send ERR_MSG(req id, CODE, TEXT) right after the request,
//                            then serve it normally (repeatable)
//   --end-stream KIND:N[:CODE[:TEXT]]  after N data messages of a stream of KIND, stop it; with
//                            CODE, send ERR_MSG(req id, CODE, TEXT) at that point (repeatable)
//   --refuse-depth           answer every reqMktDepth with ERR_MSG(req id, 309, ...)
//   --close-after N          close a connection after N data messages on it (all its streams
//                            together; start-up messages, replies and errors not counted)
//   --stall-after N          after N data messages on a connection, send nothing more on it
//                            (requests are still read and logged)
//   --parent-pid PID         end when PID ends (PR_SET_PDEATHSIG; for test harnesses)
//   KIND is depth (reqMktDepth), trades (reqTickByTickData), volume (reqMktData) or contract
//   (reqContractDetails; --error-for and --notice-for only). Without TEXT a code gets its usual
//   TWS text where the simulator knows one (200, 309, 316, 317, 322, 354, 10089, 10189, ...),
//   otherwise "Simulated error CODE".
//
// Event lines (stdout, one per line, flushed each)
//   The first line is "listening tws ADDR:PORT". Every later line is an event word, then
//   name=value tokens separated by one space, and, for every line about a connection, the
//   connection number as the LAST token " conn=N" (1, 2, ... in accept order). Values are the
//   raw field bytes with every byte outside 0x21..0x7E and every backslash written as \xHH (so a
//   space is \x20 and an empty field is "name="). Request and cancellation lines list every
//   field the client sent after the message id, in order, with its name.
//
//   listening tws 127.0.0.1:PORT
//   accept peer=127.0.0.1:PORT conn=N
//   handshake prefix=API\x00 min_version=100 max_version=178 options= conn=N
//       options: what followed the version range after one space (e.g. +PACEAPI)
//   version answer=178 time=20240102\x2009:30:00\x20UTC conn=N
//   redirect to=HOST:PORT conn=N
//   refused version max_version=N min_supported=N conn=N
//   request startApi version=2 client_id=1100 capabilities= conn=N
//   connect client_id=1100 version=178 conn=N        (startApi accepted)
//   refused client_id=1100 code=326 conn=N           (then the socket is closed)
//   request reqMktData version=11 req_id=5 C delta_neutral=0 generic_ticks=233 snapshot=0
//       regulatory_snapshot=0 options= conn=N
//   request reqContractDetails version=8 req_id=6 C include_expired=0 sec_id_type= sec_id=
//       issuer_id= conn=N
//   request reqMktDepth version=5 req_id=3 C rows=10 smart_depth=1 options= conn=N
//   request reqTickByTickData req_id=4 C tick_type=AllLast number_of_ticks=0 ignore_size=0
//       conn=N
//     where C is the twelve contract fields: con_id=0 symbol=ABAT sec_type=STK
//       last_trade_date= strike=0 right= multiplier= exchange=SMART primary_exchange=
//       currency=USD local_symbol= trading_class=
//   cancel cancelMktData version=2 req_id=5 conn=N
//   cancel cancelMktDepth version=1 req_id=3 smart_depth=1 conn=N
//   cancel cancelTickByTickData req_id=4 conn=N
//   request unknown msg_id=NN f1=... f2=... conn=N   (any other message id; not answered)
//   malformed MESSAGE reason=TEXT conn=N
//       MESSAGE: handshake, frame, or a request/cancel name. reasons: bad-prefix,
//       bad-version-text, length=N (over 0xFFFFFF, then closed), no-final-nul (then closed),
//       fields=GOT expected=WANT, bad-integer field=NAME, before-start-api (a request before
//       startApi: ignored). A malformed request is answered with ERR_MSG 320 and not served.
//   stream start kind=depth|trades|volume req_id=N conn=N
//   stream end kind=depth|trades|volume req_id=N reason=cancel|end-stream|error conn=N
//   sent error id=N code=N conn=N                    (every ERR_MSG sent, notices included)
//   sent contract req_id=N records=N conn=N          (CONTRACT_DATA records, then the end)
//   stall conn=N                                     (--stall-after reached)
//   disconnect client_id=1100|none reason=peer|close-after|close-on-start|refused|redirect|
//       version|malformed|write-error conn=N
//
// Messages sent (text protocol; "ver" fields as TWS sends them)
//   handshake reply: version, connection time "YYYYMMDD HH:MM:SS UTC"
//   4 ERR_MSG 2,id,code,text[,advancedOrderRejectJson "" from 166]; from 194 no ver field and
//     errorTime (Unix ms) appended
//   15 MANAGED_ACCTS 1,accounts; 9 NEXT_VALID_ID 1,id
//   10 CONTRACT_DATA (164..181 layout, lastTradeDate added from 182), 52 CONTRACT_DATA_END 1,id
//   depth: 13 MARKET_DEPTH_L2 1,id,position,marketMaker,operation,side,price,size,1 for
//     smart_depth=1; 12 MARKET_DEPTH 1,id,position,operation,side,price,size for smart_depth=0.
//     Insert (0) and delete (2) shift the lower rows; a full side gets a delete of its last row
//     before an insert. At most `rows` rows per side.
//   trades: 99 TICK_BY_TICK id,1|2,unix s,price,size,attrMask,exchange,specialConditions
//     (Last / AllLast); BidAsk (3) and MidPoint (4) layouts too; any other tick type: 10189
//   volume: 81 TICK_REQ_PARAMS and 58 MARKET_DATA_TYPE first, then TICK_PRICE 1/2/4, TICK_SIZE
//     0/3/5 and 8 (volume), TICK_STRING 45 (last time) and, with generic tick 233, TICK_STRING
//     48 "price;size;unix ms;totalVolume;vwap;true" (sometimes with empty price and size 0)
#include <cstdio>

int main() {
    std::fputs("tws-sim: not built yet\n", stderr);
    return 1;
}
