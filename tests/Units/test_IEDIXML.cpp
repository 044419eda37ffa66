#include "IEDIXML.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

std::string Fixture(const std::string& Name) {
  const std::string T = ReadFileText(FixturePath("xml/" + Name));
  EXPECT_FALSE(T.empty()) << Name;
  return T;
}

std::unique_ptr<IXMLDomDocument> Parse(const std::string& Text) {
  auto D = std::make_unique<IXMLDomDocument>();
  D->loadXML(Text);
  return D;
}

struct TListGuard {
  explicit TListGuard(IXMLDomNodeList* AL) : L(AL) {}
  ~TListGuard() { delete L; }
  IXMLDomNodeList* L;
};

std::vector<std::string> Names(const IXMLDomNodeList* L) {
  std::vector<std::string> R;
  for (int32_t i = 0; L != nullptr && i < L->Length(); ++i)
    R.push_back(L->GetNode(i)->nodeName());
  return R;
}

// Name, prefix, attributes, value and children, one line per node.
void DumpInto(IXMLDomNode* N, int Depth, std::string& R) {
  R.append(size_t(Depth) * 2, ' ');
  R += "[" + N->NameSpace() + "|" + N->Name() + "]";
  for (int32_t i = 0; i < N->Attr()->Length(); ++i) {
    const TXMLAttributeItem A = N->Attr()->Get_Item(i);
    R += " {" + A.nodeName + "=" + A.nodeValue + "}";
  }
  R += " '" + N->Value() + "'\n";
  for (int32_t i = 0; N->childNodes() != nullptr && i < N->childNodes()->Length(); ++i)
    DumpInto(N->childNodes()->GetNode(i), Depth + 1, R);
}

std::string Dump(IXMLDomNode* N) {
  std::string R;
  DumpInto(N, 0, R);
  return R;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading

TEST(IEDIXML, DeclarationAndDocumentElement) {
  auto D = Parse("<?xml version=\"1.0\"?><a><b>x</b></a>");
  ASSERT_EQ(D->Root()->childNodes()->Length(), 2);
  EXPECT_EQ(D->firstChild()->nodeName(), "?xml");
  EXPECT_EQ(D->firstChild()->getAttribute("version"), "1.0");
  IXMLDomNode* A = D->firstChild()->nextSibling();
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->nodeName(), "a");
  EXPECT_EQ(A->nextSibling(), nullptr);
  EXPECT_EQ(A->parentNode(), D->Root());
  TListGuard G(D->selectNodes("b"));
  ASSERT_EQ(G.L->Length(), 1);
  EXPECT_EQ(G.L->GetNode(0)->nodeValue(), "x");
  EXPECT_TRUE(G.L->NotOurNodes);
  EXPECT_TRUE(D->parsed);
}

TEST(IEDIXML, TreeShapes) {
  struct TCase {
    const char* In;
    const char* Tree; // Dump of the root
  };
  const TCase Cases[] = {
      // A closing tag with a wrong name closes the current element anyway.
      {"<a><b>x</c><d/></a>", "[|root] ''\n  [|a] ''\n    [|b] 'x'\n    [|d] ''\n"},
      // Mixed content is not kept.
      {"<a>1<b/>2</a>", "[|root] ''\n  [|a] ''\n    [|b] ''\n"},
      {"<a> x &amp; y </a>", "[|root] ''\n  [|a] ' x & y '\n"},
      // A comment creates no node.
      {"<!-- c --><a/>", "[|root] ''\n  [|a] ''\n"},
      {"<D:a xmlns:D=\"DAV:\"><D:b>1</D:b></D:a>",
       "[|root] ''\n  [D:|a] {xmlns:D=DAV:} ''\n    [D:|b] '1'\n"},
      // CDATA stays in the value as written.
      {"<a><![CDATA[x < y]]></a>", "[|root] ''\n  [|a] '<![CDATA[x < y]]>'\n"},
      {"<?pi data?><a/>", "[|root] ''\n  [|?pi] {data=} ''\n  [|a] ''\n"},
  };
  for (const TCase& C : Cases) {
    auto D = Parse(C.In);
    EXPECT_EQ(Dump(D->Root()), C.Tree) << C.In;
  }
}

TEST(IEDIXML, Attributes) {
  auto D = Parse("<a first=\"one two\" second=2 third flag=\"\" q=\"say \"\"hi\"\"\"/>");
  IXMLDomNode* A = D->firstChild();
  TIEDXMLAttributes* L = A->Attributes();
  ASSERT_EQ(L->Length(), 5);
  EXPECT_EQ(A->getAttribute("first"), "one two");
  EXPECT_EQ(A->getAttribute("second"), "2");
  EXPECT_EQ(A->getAttribute("FIRST"), "one two"); // letter case ignored
  EXPECT_EQ(L->Get_Item(2).nodeName, "third");
  EXPECT_EQ(L->Get_Item(2).nodeValue, "");
  EXPECT_EQ(A->getAttribute("q"), "say \"hi\"");
  EXPECT_EQ(A->getAttribute("missing"), "");
  EXPECT_EQ(L->GetAttrStr(0), "first=\"one two\"");
  int32_t Pos = 0;
  EXPECT_EQ(L->AttrByName("SECOND", Pos), 1);
  EXPECT_EQ(Pos, L->PosByIdx(1));
  EXPECT_EQ(L->Content().substr(static_cast<size_t>(Pos), 10), " second=\"2");
  EXPECT_EQ(L->AttrByName("nope", Pos), -1);
  EXPECT_EQ(Pos, -1);
  EXPECT_THROW(L->Get_Item(5), EListError);
  EXPECT_THROW(L->Get_Item(-1), EListError);
}

TEST(IEDIXML, AttributeSetAndContent) {
  TIEDXMLAttributes L;
  L.SetContent(" a=\"1\" b=\"22\" c=3");
  EXPECT_EQ(L.Content(), " a=\"1\" b=\"22\" c=\"3\"");
  L.SetAttr("B", "x y");
  EXPECT_EQ(L.Content(), " a=\"1\" B=\"x y\" c=\"3\"");
  EXPECT_EQ(L.GetAttr("c"), "3");
  L.SetAttr("d", "4");
  EXPECT_EQ(L.Length(), 4);
  EXPECT_EQ(L.GetAttr("d"), "4");
  L.AddAttribute("  \t", "ignored");
  EXPECT_EQ(L.Length(), 4);
  L.Clear();
  EXPECT_EQ(L.Length(), 0);
  EXPECT_EQ(L.Content(), "");
}

TEST(IEDIXML, WhiteSpaceAndApostrophesInTags) {
  // Line breaks and tabs separate like blanks; values in apostrophes lose them.
  auto D = Parse("<D:multistatus\n  xmlns:D=\"DAV:\"\r\n\txmlns:x='urn:x y'\n  t='it''s' u=O'Neil>"
                 "<D:response/></D:multistatus>");
  IXMLDomNode* M = D->firstChild();
  EXPECT_EQ(M->nodeName(), "multistatus");
  EXPECT_EQ(M->namespaceURI(), "D:");
  EXPECT_EQ(M->getAttribute("xmlns:D"), "DAV:");
  EXPECT_EQ(M->getAttribute("xmlns:x"), "urn:x y");
  EXPECT_EQ(M->getAttribute("t"), "it's");
  EXPECT_EQ(M->getAttribute("u"), "O'Neil");
  TListGuard G(D->selectNodes("D:response"));
  EXPECT_EQ(G.L->Length(), 1);
}

TEST(IEDIXML, SelectNodesMasks) {
  auto D = Parse(Fixture("s3_listing.xml"));
  {
    TListGuard G(D->selectNodes("//aws:Contents/*"));
    EXPECT_EQ(Names(G.L), (std::vector<std::string>{"Key", "LastModified", "ETag", "Size", "Key",
                                                    "Size", "Owner"}));
  }
  {
    TListGuard G(D->selectNodes("Contents"));
    ASSERT_EQ(G.L->Length(), 2);
    EXPECT_EQ(G.L->GetNode(0)->GetNode("Key")->Value(), "photos/\xC3\xA9t\xC3\xA9/1.jpg");
    EXPECT_EQ(G.L->GetNode(1)->GetNode("key")->Value(), "docs/a&b.txt");
  }
  {
    TListGuard G(D->selectNodes("//Contents/*")); // without a prefix
    EXPECT_EQ(G.L->Length(), 7);
  }
  {
    TListGuard G(D->selectNodes("contents")); // letter case counts
    EXPECT_EQ(G.L->Length(), 0);
  }
  {
    TListGuard G(D->selectNodes("ID")); // only below the document element
    EXPECT_EQ(G.L->Length(), 0);
  }
  {
    TListGuard G(D->selectNodes("IsTruncated/*")); // no children: nothing
    EXPECT_EQ(G.L->Length(), 0);
  }
  {
    TListGuard G(D->selectNodes("CommonPrefixes/*"));
    ASSERT_EQ(G.L->Length(), 1);
    EXPECT_EQ(G.L->GetNode(0)->Value(), "photos/");
  }
  IXMLDomDocument Empty;
  TListGuard G(Empty.selectNodes("Contents"));
  EXPECT_EQ(G.L->Length(), 0);
  // The result lists do not own the nodes: the tree is still whole.
  EXPECT_EQ(D->firstChild()->nextSibling()->childNodes()->Length(), 6);
}

TEST(IEDIXML, GetNodeAndAutoCreate) {
  auto D = Parse("<a><b>1</b></a>");
  IXMLDomNode* A = D->firstChild();
  EXPECT_EQ(A->GetNode("B")->Value(), "1");
  IXMLDomNode* C = A->GetNode("c");
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(A->childNodes()->Length(), 2);
  EXPECT_TRUE(C->IsSingle());
  EXPECT_EQ(C->Indent(), A->Indent() + 1);
  EXPECT_EQ(A->GetNode("c"), C); // found again, not made twice
  A->SetAutoCreate(false);
  EXPECT_EQ(A->GetNode("d"), nullptr);
  EXPECT_EQ(A->childNodes()->Length(), 2);
  // Only direct children.
  auto E = Parse("<a><b><c/></b></a>");
  E->firstChild()->SetAutoCreate(false);
  EXPECT_EQ(E->firstChild()->GetNode("c"), nullptr);
}

TEST(IEDIXML, Search) {
  auto D = Parse("<root2><alpha><beta><gamma/></beta></alpha><delta/></root2>");
  IXMLDomNode* R = D->firstChild();
  EXPECT_EQ(R->Search("GAMMA", 4, TSearchFlags())->Name(), "gamma");
  EXPECT_EQ(R->Search("gamma", 3, TSearchFlags()), nullptr); // too shallow
  EXPECT_EQ(R->Search("root2", 1, TSearchFlags())->Name(), "root2");
  EXPECT_EQ(R->Search("root2", 5, {schExcludeSelf}), nullptr);
  EXPECT_EQ(R->Search("ET", 5, {schPartial})->Name(), "beta");
  EXPECT_EQ(R->Search("t", 5, {schPartial, schExcludeSelf})->Name(), "beta");
  EXPECT_EQ(R->Search("x", 0, TSearchFlags()), nullptr);
  EXPECT_TRUE(R->IsSame("ROOT2", TSearchFlags()));
  EXPECT_FALSE(R->IsSame("root", TSearchFlags()));
  EXPECT_TRUE(R->IsSame("OT", {schPartial}));
  EXPECT_EQ(R->childNodes()->Search("delta", 1, TSearchFlags())->Name(), "delta");
}

TEST(IEDIXML, TreeEditing) {
  auto D = Parse("<a><b/><c/><d/></a>");
  IXMLDomNode* A = D->firstChild();
  IXMLDomNode* C = A->GetNode("c");
  IXMLDomNode* B = A->GetNode("b");
  C->MoveTo(B);
  EXPECT_EQ(Names(A->childNodes()), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(C->parentNode(), B);
  EXPECT_EQ(C->Indent(), B->Indent() + 1);
  IXMLDomNode* N = A->Add("<e x=\"1\"/>");
  EXPECT_EQ(N->Name(), "e");
  EXPECT_EQ(N->getAttribute("x"), "1");
  A->GetNode("d")->Delete();
  EXPECT_EQ(Names(A->childNodes()), (std::vector<std::string>{"b", "e"}));
  A->DetachChild(N);
  EXPECT_EQ(A->childNodes()->Length(), 1);
  delete N;
  B->Clear();
  EXPECT_FALSE(B->HasChild());
  EXPECT_EQ(B->Name(), "b");
  EXPECT_THROW(A->childNodes()->GetNode(5), EListError);
}

TEST(IEDIXML, NameAndValueSetters) {
  IXMLDomNode N("x");
  N.SetName("D:href");
  EXPECT_EQ(N.Name(), "href");
  EXPECT_EQ(N.NameSpace(), "D:");
  N.SetName("HREF"); // letter case only: ignored
  EXPECT_EQ(N.Name(), "href");
  N.SetValue("a &amp; b");
  EXPECT_EQ(N.Value(), "a & b");
  N.SetValue("A & B");
  EXPECT_EQ(N.Value(), "a & b");
  N.SetValue(int64_t(42));
  EXPECT_EQ(N.Text(), "42");
  // Different bytes that are no UTF-8 are never taken as equal.
  N.SetValue("\xE9");
  N.SetValue("\xE8");
  EXPECT_EQ(N.Value(), "\xE8");
  EXPECT_GT(N.ID(), 0);
  IXMLDomNode M;
  EXPECT_GT(M.ID(), N.ID());
}

TEST(IEDIXML, XmlSummary) {
  auto D = Parse("<p:quota-available-bytes a=\"1\">1048576</p:quota-available-bytes>"
                 "<b/><c x=\"2\"/><d>v</d>");
  std::vector<std::string> Got;
  for (IXMLDomNode* N = D->firstChild(); N != nullptr; N = N->nextSibling())
    Got.push_back(N->Xml());
  EXPECT_EQ(Got, (std::vector<std::string>{"<quota-available-bytes> a=\"1\" = 1048576", "<b>",
                                           "<c> x=\"2\"", "<d> = v"}));
}

TEST(IEDIXML, UnsupportedOperationsRaiseWithTheirNames) {
  IXMLDomDocument D;
  IXMLDomNode N;
  auto MessageOf = [](auto&& F) {
    try {
      F();
    } catch (const Exception& E) {
      return std::string(E.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(MessageOf([&] { N.nextNode(); }), "IXMLDomNode.nextNode");
  EXPECT_EQ(MessageOf([&] { N.ownerDocument(); }), "IXMLDomNode.ownerDocument");
  EXPECT_EQ(MessageOf([&] { N.AppendChild(nullptr); }), "IXMLDomNode.AppendChild");
  EXPECT_EQ(MessageOf([&] { N.setAttribute("a", "b"); }), "IXMLDOMElement.setAttribute");
  EXPECT_EQ(MessageOf([&] { N.removeAttribute("a"); }), "removeAttribute");
  EXPECT_EQ(MessageOf([&] { D.transformNodeToObject(nullptr, nullptr); }), "transformNodeToObject");
  EXPECT_EQ(MessageOf([&] { D.CreateCDATASection("x"); }), "CreateCDATASection");
}

// ---------------------------------------------------------------------------
// Writing

TEST(IEDIXML, WriterLayout) {
  auto D = Parse("<?xml version=\"1.0\"?><a x=\"1\"><b>t&amp;\\</b><c/><d><e>\xC3\xA9</e></d></a>");
  EXPECT_EQ(D->Content(), "\r\n<?xml version=\"1.0\"?>"
                          "\r\n<a x=\"1\">"
                          "\r\n    <b>t&amp;&#92;</b>"
                          "\r\n    <c/>"
                          "\r\n    <d>"
                          "\r\n        <e>&#195;&#169;</e>"
                          "\r\n    </d>"
                          "\r\n</a>");
  IXMLDomNode N("!x");
  EXPECT_EQ(
      [&] {
        TStringStream S;
        N.SaveToStream(&S);
        return S.DataString();
      }(),
      "\r\n<!x-->");
}

TEST(IEDIXML, ParseWriteParseIdentityOnFixtures) {
  for (const char* Name : {"webdav_multistatus.xml", "s3_listing.xml", "profile.xml"}) {
    auto D1 = Parse(Fixture(Name));
    const std::string W1 = D1->Content();
    auto D2 = Parse(W1);
    EXPECT_EQ(Dump(D2->Root()), Dump(D1->Root())) << Name;
    // Reading the attributes turns the raw text into the list's own form;
    // the tree and the next writing stay the same.
    const std::string W2 = D2->Content();
    auto D3 = Parse(W2);
    EXPECT_EQ(D3->Content(), W2) << Name;
    EXPECT_EQ(Dump(D3->Root()), Dump(D1->Root())) << Name;
  }
}

TEST(IEDIXML, FixtureContents) {
  auto W = Parse(Fixture("webdav_multistatus.xml"));
  TListGuard R(W->selectNodes("D:response"));
  ASSERT_EQ(R.L->Length(), 2);
  IXMLDomNode* P = R.L->GetNode(0)->GetNode("propstat")->GetNode("prop");
  EXPECT_EQ(P->GetNode("displayname")->Value(), "Gr\xC3\xBC\xC3\x9F"
                                                "e & \xC3\x9Cn\xC3\xAF"
                                                "c\xC3\xB8"
                                                "d\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(P->GetNode("quota-available-bytes")->NameSpace(), "ns1:");
  EXPECT_EQ(P->GetNode("quota-available-bytes")->Xml(), "<quota-available-bytes> = 1048576");
  EXPECT_TRUE(P->GetNode("resourcetype")->HasChild());
  IXMLDomNode* P2 = R.L->GetNode(1)->GetNode("propstat")->GetNode("prop");
  EXPECT_EQ(P2->GetNode("displayname")->Value(), "a file&more <v2> \xE4\xB8\xAD \xE9");
  EXPECT_EQ(R.L->GetNode(1)->GetNode("href")->Value(), "/dav/a%20file&more.txt");
  EXPECT_EQ(W->firstChild()->nextSibling()->getAttribute("xmlns:ns1"), "urn:example:props");

  auto Pr = Parse(Fixture("profile.xml"));
  IXMLDomNode* Profiles = Pr->firstChild()->nextSibling();
  EXPECT_EQ(Profiles->Name(), "Profiles"); // the comment made no node
  EXPECT_EQ(Profiles->getAttribute("version"), "2");
  TListGuard S(Pr->selectNodes("Profile/*"));
  ASSERT_EQ(S.L->Length(), 6);
  EXPECT_EQ(S.L->GetNode(1)->Value(), "  /mnt/backup \\ spaced  ");
  EXPECT_EQ(S.L->GetNode(2)->Value(), "<![CDATA[*.txt;*.doc]]>");
  EXPECT_EQ(S.L->GetNode(3)->Value(), "tabs\tand\nline breaks stay");
  EXPECT_EQ(S.L->GetNode(5)->Value(), "a < b > c && d");
  TListGuard Pl(Pr->selectNodes("Profile"));
  EXPECT_EQ(Pl.L->GetNode(0)->getAttribute("name"), "Backup &quot;A&quot;"); // not decoded
  EXPECT_EQ(Pl.L->GetNode(0)->getAttribute("enabled"), "Y");
  EXPECT_EQ(Pl.L->GetNode(1)->getAttribute("name"), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
}

// ---------------------------------------------------------------------------
// Loading and saving

TEST(IEDIXML, StreamsAndFiles) {
  const TempDir Dir("test_IEDIXML");
  IXMLDomDocument D;
  TStringStream S("junk<a><b>1</b></a>");
  S.SetPosition(4);
  D.LoadFromStream(&S);
  EXPECT_EQ(D.firstChild()->Name(), "a");
  EXPECT_STREQ(D.XML(), "<a><b>1</b></a>"); // the document's own copy
  // An exhausted stream changes nothing.
  D.LoadFromStream(&S);
  EXPECT_EQ(D.firstChild()->Name(), "a");
  D.LoadFromStream(nullptr);
  EXPECT_EQ(D.firstChild()->Name(), "a");

  const std::string F = Dir.File("out.xml");
  D.SaveToFile(UTF8Decode(F));
  EXPECT_EQ(ReadFileText(F), "\r\n<a>\r\n    <b>1</b>\r\n</a>");
  IXMLDomDocument E;
  E.LoadFromFile(UTF8Decode(F));
  EXPECT_EQ(E.Content(), D.Content());
  EXPECT_THROW(E.LoadFromFile(UTF8Decode(Dir.File("missing.xml"))), EFOpenError);
  EXPECT_EQ(E.firstChild()->Name(), "a");

  // Each load starts from an empty root.
  E.loadXML("<z/>");
  EXPECT_EQ(Names(E.Root()->childNodes()), std::vector<std::string>{"z"});
  E.loadXML("");
  EXPECT_EQ(E.firstChild(), nullptr);
}

// ---------------------------------------------------------------------------
// Malformed and hostile input

TEST(IEDIXML, MalformedInputNeverCrashes) {
  const char* Cases[] = {
      "<",
      "<a",
      "<a><b",
      "a<",
      ">",
      ">>>",
      "<<<>>>",
      "<>",
      "</>",
      "<!",
      "<!--",
      "<![CDATA[",
      "<a>&</a>",
      "<a>&#</a>",
      "<a>&#x</a>",
      "<a>&",
      "<a x=\"unclosed>t</a>",
      "<a x=\"1>",
      "</a></b></c>",
      "<a/></a></a><b><c>x</c>",
      "<?",
      "<?>",
      "<a>]]></a>",
      "<a =\"1\" = b/>",
      "<a x=\"\"\"\"\"/>",
      "<:/>",
      "<a:>t</a:>",
      "\0<a/>",
  };
  for (const char* C : Cases) {
    auto D = Parse(C);
    const std::string W = D->Content();
    auto D2 = Parse(W);
    (void)Dump(D->Root());
    (void)Dump(D2->Root());
  }
  // Random bytes biased towards markup.
  std::mt19937 Gen(12345);
  const char Alphabet[] = "<>/!?-]&#;:=\"' abx\r\n";
  for (int i = 0; i < 2000; ++i) {
    std::string S;
    const int Len = static_cast<int>(Gen() % 60);
    for (int k = 0; k < Len; ++k)
      S += Alphabet[Gen() % (sizeof Alphabet - 1)];
    auto D = Parse(S);
    (void)Dump(D->Root());
    auto D2 = Parse(D->Content());
    (void)D2->Content();
    TListGuard G(D->selectNodes("a/*"));
  }
}

TEST(IEDIXML, MoreClosingThanOpeningTags) {
  // The reader reuses the last node it made; the root is clean for the next load.
  auto D = Parse("<a></a></x><b/>");
  EXPECT_EQ(D->Root()->Name(), "b");
  D->loadXML("<c/>");
  EXPECT_EQ(D->Root()->Name(), "root");
  EXPECT_EQ(Names(D->Root()->childNodes()), std::vector<std::string>{"c"});
}

TEST(IEDIXML, UnterminatedTagEndsTheScan) {
  auto D = Parse("<a><b>x</b><c y=\"1\"");
  EXPECT_EQ(Dump(D->Root()), "[|root] ''\n  [|a] ''\n    [|b] 'x'\n");
}

TEST(IEDIXML, DeepNesting) {
  const int Depth = 200000;
  std::string S;
  S.reserve(size_t(Depth) * 8);
  for (int i = 0; i < Depth; ++i)
    S += "<n>";
  S += "deep";
  for (int i = 0; i < Depth; ++i)
    S += "</n>";
  auto D = Parse(S);
  IXMLDomNode* N = D->firstChild();
  int Levels = 1;
  while (N->firstChild() != nullptr) {
    N = N->firstChild();
    ++Levels;
  }
  EXPECT_EQ(Levels, Depth);
  EXPECT_EQ(N->Value(), "deep");
  EXPECT_EQ(D->firstChild()->Search("deep", Depth + 5, TSearchFlags()), nullptr);
  EXPECT_EQ(D->firstChild()->Search("N", Depth + 5, {schExcludeSelf})->Indent(), 2);
  // Unclosed: every level stays open; freeing must not recurse either.
  auto D3 = std::make_unique<IXMLDomDocument>();
  std::string Open;
  for (int i = 0; i < Depth; ++i)
    Open += "<m>";
  D3->loadXML(Open);
  EXPECT_EQ(D3->firstChild()->Name(), "m");
}

TEST(IEDIXML, DeepNestingWriteParseIdentity) {
  // Indented output grows with the square of the depth: keep it moderate.
  const int Depth = 2000;
  std::string S;
  for (int i = 0; i < Depth; ++i)
    S += "<n i=\"" + std::to_string(i) + "\">";
  S += "deep &amp; \xE4\xB8\xAD";
  for (int i = 0; i < Depth; ++i)
    S += "</n>";
  auto D = Parse(S);
  const std::string W = D->Content();
  EXPECT_NE(W.find(">deep &amp; &#228;&#184;&#173;</n>"), std::string::npos);
  auto D2 = Parse(W);
  EXPECT_EQ(D2->Content(), W);
  EXPECT_EQ(Dump(D2->Root()), Dump(D->Root()));
}

// The written text of a deep tree grows linearly with its depth: deep
// levels share one bounded indentation. Parsing and freeing stay flat too.
TEST(IEDIXML, DeepTreeOutputIsLinearInItsDepth) {
  size_t Last = 0;
  for (int Depth : {1000, 10000, 100000}) {
    std::string S;
    for (int i = 0; i < Depth; ++i)
      S += "<n>";
    S += "v";
    for (int i = 0; i < Depth; ++i)
      S += "</n>";
    auto D = Parse(S);
    const std::string W = D->Content();
    // Tag, line break and at most the deepest indentation per line.
    EXPECT_LE(W.size(), size_t(Depth) * (10 + 2 * (2 + IEDXMLMaxIndentLevels * 4))) << Depth;
    if (Last) {
      EXPECT_LE(W.size(), Last * 11) << Depth;
    }
    Last = W.size();
    if (W.size() > size_t(Depth) * 1000) break; // no point in building the next size
    auto D2 = Parse(W);
    EXPECT_EQ(D2->Content(), W) << Depth;
  }
}
